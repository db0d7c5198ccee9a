#!/usr/bin/env python3
"""Fails when a global function is defined twice among one program's link inputs.

A static archive member is linked only when a symbol is still undefined, so a function an
object file defines under the name of one in an archive silently takes the archive's place:
the build links, and a reader of a call cannot tell which of the two runs. This check reads
every executable's and shared library's link line from the build's build.ninja (the objects
it names, the archives and shared libraries of this build it links), lists each input's
global functions with nm, and names every function (strong text symbol) defined in two of
one program's inputs, or in two members of one archive it links. `main` and the fuzz entry
points are defined once per program by design and are left aside. Inputs from outside the
build (the system's libraries) are not ours to check.

Usage: check-functions-defined-once.py <build directory> [nm]
"""

import concurrent.futures
import os
import re
import subprocess
import sys

LINK_RULE = re.compile(r"^(C|CXX)_(EXECUTABLE|SHARED_LIBRARY)_LINKER__")
ARCHIVE = re.compile(r"\.a$")
SHARED = re.compile(r"\.so(\.[0-9]+)*$")
OBJECT = re.compile(r"\.o$")
ASIDE = {"main", "LLVMFuzzerTestOneInput", "LLVMFuzzerInitialize"}


def ninja_statements(path):
    """Yields (outputs, rule, explicit, implicit, variables) for each build statement."""
    with open(path, encoding="utf-8") as f:
        text = f.read().replace("$\n", "")
    statement = None
    for line in text.split("\n"):
        if line.startswith("build "):
            if statement:
                yield statement
            statement = parse_build_line(line[len("build "):])
        elif statement and line.startswith(" ") and "=" in line:
            name, _, value = line.strip().partition("=")
            statement[4][name.strip()] = value.strip()
        elif statement and not line.startswith(" "):
            yield statement
            statement = None
    if statement:
        yield statement


def split_paths(text):
    """Splits a ninja path list at unescaped spaces and undoes its escapes."""
    paths = re.split(r"(?<!\$) +", text.strip())
    return [re.sub(r"\$(.)", r"\1", p) for p in paths if p]


def parse_build_line(rest):
    # "outputs: rule inputs | implicit || order-only"; a ':' in a path is written "$:".
    outputs, rule_and_inputs = re.split(r"(?<!\$):", rest, maxsplit=1)
    rule, _, inputs = rule_and_inputs.strip().partition(" ")
    inputs = re.split(r"(?<!\$)\|\|", inputs)[0]
    explicit, _, implicit = inputs.partition(" | ")
    if implicit == "" and inputs.startswith("| "):
        explicit, implicit = "", inputs[2:]
    return (split_paths(outputs), rule, split_paths(explicit), split_paths(implicit), {})


def in_build(path, build):
    full = os.path.normpath(os.path.join(build, path))
    return full if full.startswith(build + os.sep) else None


def programs(build):
    """Maps each linked program of the build to its link inputs of this build."""
    found = {}
    for outputs, rule, explicit, implicit, variables in ninja_statements(
        os.path.join(build, "build.ninja")
    ):
        if not LINK_RULE.match(rule):
            continue
        candidates = explicit + implicit + variables.get("LINK_LIBRARIES", "").split()
        inputs = []
        for path in candidates:
            if not (OBJECT.search(path) or ARCHIVE.search(path) or SHARED.search(path)):
                continue
            full = in_build(path, build)
            if full and full not in inputs:
                inputs.append(full)
        found[os.path.join(build, outputs[0])] = inputs
    return found


def functions(nm, paths):
    """The global functions each file defines: {path: [(member, symbol)]}."""
    args = [nm, "-A", "-P", "--defined-only", "-g"]
    if SHARED.search(paths[0]):
        args.append("-D")
    out = subprocess.run(args + paths, capture_output=True, text=True, check=True).stdout
    found = {path: [] for path in paths}
    for line in out.splitlines():
        # "file[member]: symbol type value size" (posix format, file name first).
        where, _, fields = line.rpartition(": ")
        parts = fields.split()
        if len(parts) < 2 or parts[1] != "T" or parts[0] in ASIDE:
            continue
        path, member = where, ""
        if where not in found:
            path, _, member = where[:-1].rpartition("[")
        found[path].append((member, parts[0]))
    return found


def read_all(nm, files):
    """Runs nm over every file once, a few calls at a time (one call reads many files)."""
    workers = os.cpu_count() or 4
    batches = []
    for kind in (False, True):
        same = [f for f in files if bool(SHARED.search(f)) == kind]
        step = max(1, -(-len(same) // (workers * 4)))
        batches += [same[i : i + step] for i in range(0, len(same), step)]
    defined = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for found in pool.map(lambda batch: functions(nm, batch), batches):
            defined.update(found)
    return defined


def demangle(symbols):
    if not symbols:
        return {}
    out = subprocess.run(
        ["c++filt"], input="\n".join(symbols), capture_output=True, text=True, check=False
    ).stdout.splitlines()
    return dict(zip(symbols, out)) if len(out) == len(symbols) else {s: s for s in symbols}


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build = os.path.realpath(sys.argv[1])
    nm = sys.argv[2] if len(sys.argv) > 2 else "nm"
    linked = programs(build)
    built = {p: inputs for p, inputs in linked.items() if os.path.exists(p)}
    if not built:
        print(f"no linked program in {build}: build it first", file=sys.stderr)
        return 1
    files = sorted({f for inputs in built.values() for f in inputs if os.path.exists(f)})
    # Each file is read once, however many programs link it.
    defined = read_all(nm, files)

    # Each input as the report names it, relative to the build; an archive's with its member.
    labels = {}
    for path, found in defined.items():
        rel = os.path.relpath(path, build)
        labels[path] = [(symbol, f"{rel}({member})" if member else rel) for member, symbol in found]

    # (symbol, first input, second input) -> the programs that link both.
    twice = {}
    for program in sorted(built):
        where = {}
        for path in built[program]:
            for symbol, here in labels.get(path, []):
                first = where.setdefault(symbol, here)
                if first != here:
                    twice.setdefault((symbol, first, here), []).append(program)
    names = demangle(sorted({symbol for symbol, _, _ in twice}))
    for (symbol, first, second), progs in sorted(twice.items()):
        listed = ", ".join(os.path.relpath(p, build) for p in progs)
        name = names.get(symbol, symbol)
        print(f"{name} is defined in {first} and in {second} (linked into {listed})")
    skipped = len(linked) - len(built)
    print(
        f"{len(built)} programs, {len(files)} inputs read"
        + (f", {skipped} programs not built and not checked" if skipped else "")
        + f": {len(twice)} functions defined twice"
    )
    return 1 if twice else 0


if __name__ == "__main__":
    sys.exit(main())
