// The registration request fields the status page shows. Nothing else of the request is read:
// it never shows authentication material.
export const REGISTRATION_SUMMARY = [
  ["visible_device_name", "Device name"],
  ["device_id", "Device ID"],
  ["device_type", "Platform"],
  ["os_version", "OS version"],
  ["client_version_name", "Client version"],
  ["client_release_group", "Release group"],
  ["connectivity_type", "Network type"],
  ["is_tcp", "Tunnel transport"],
];

export const REGISTRATION_DETAILS = [
  ["visible_device_id", "Visible device ID"],
  ["device_category", "Device category"],
  ["os_type", "OS type"],
  ["client_version_number", "Client version number"],
  ["device_uptime", "Uptime"],
  ["all_mac_addresses", "MAC addresses"],
  ["device_uuid", "Device UUID"],
  ["client_config_version", "Configuration version"],
  ["capabilities", "Capabilities"],
];

// The runtime summary: connection and steering settings.
export const RUNTIME_FIELDS = [
  ["steering.segment_id", "Segment"],
  ["steering.candidates", "Candidates"],
  ["steering.probe_retries", "Probe retries"],
  ["keepalive.timeout_seconds", "Keepalive timeout (s)"],
  ["keepalive.total_tries", "Keepalive tries"],
  ["connection_cache.enabled", "Connection cache"],
  ["sa_pop_selection.enabled", "Periodic PoP selection"],
  ["sa_pop_selection.interval_minutes", "Selection interval (min)"],
];

function camel(name) {
  return name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
}

// The printed request may use the schema's names or their camel-case JSON forms.
export function registrationValue(request, field) {
  if (!request || typeof request !== "object") return undefined;
  if (field in request) return request[field];
  return request[camel(field)];
}

export function transportText(isTcp) {
  if (isTcp === undefined) return undefined;
  return isTcp ? "TLS over TCP" : "DTLS over UDP";
}

export function pathValue(object, path) {
  return path.split(".").reduce((o, k) => (o && typeof o === "object" ? o[k] : undefined), object);
}
