#!/usr/bin/env python3
"""A device posture report in plain words: reads the report as
`protoc --decode=proto.dtls_cmd_v2.DevicePostureReportReq` prints it (stdin) and writes one line
for the device (framework, operating system) and one per product found (its kind, name, maker
and properties).

    posture-report-words.py < decoded.txt

Exits with 1 when the report names no product.
"""
import sys


def parse(lines):
    """The text as nested dicts; repeated fields as lists."""
    root = {}
    stack = [root]
    for raw in lines:
        line = raw.strip()
        if line.endswith("{"):
            child = {}
            stack[-1].setdefault(line[:-1].strip(), []).append(child)
            stack.append(child)
        elif line == "}":
            stack.pop()
        elif ":" in line:
            key, value = line.split(":", 1)
            stack[-1].setdefault(key.strip(), []).append(value.strip().strip('"'))
    return root


def first(fields, key, default=""):
    values = fields.get(key, [])
    return values[0] if values else default


def main():
    report = parse(sys.stdin)
    os_info = first(report, "posture_os_info", {})
    system = " ".join(part for part in (first(os_info, "name"), first(os_info, "full_version"))
                      if part)
    details = ", ".join(part for part in (first(os_info, "os_architecture"),
                                          first(os_info, "host_name") and
                                          "host " + first(os_info, "host_name")) if part)
    print("framework %s, %s%s" % (first(report, "oesis_version", "?"),
                                  system or "operating system not named",
                                  " (%s)" % details if details else ""))
    products = report.get("products", [])
    for product in products:
        kind = first(product, "type", "?").replace("_", " ")
        properties = ", ".join("%s %s" % (first(p, "id").replace("_", " "), first(p, "value"))
                               for p in product.get("properties", []))
        print("%s: %s by %s%s" % (kind, first(product, "product_name", "?"),
                                  first(product, "vendor_name", "?"),
                                  " (%s)" % properties if properties else ""))
    return 0 if products else 1


if __name__ == "__main__":
    sys.exit(main())
