// Formatting of the cached posture report.
export const PRODUCT_TYPES = [
  [0, "Anti-malware"],
  [1, "Firewall"],
  [2, "Disk encryption"],
  [3, "Patch management"],
  [4, "Backup"],
  [5, "Public file sharing"],
];

export function productTypes(capabilities) {
  const bits = Number(capabilities) || 0;
  const names = PRODUCT_TYPES.filter(([bit]) => (bits >> bit) & 1).map(([, n]) => n);
  return names.length ? names.join(", ") : "Other";
}

export const REPORT_FIELDS = [
  ["oesis_version", "Framework version"],
  ["os_type", "OS type"],
  ["posture_config_version", "Posture configuration version"],
  ["capabilities", "Capabilities"],
];

export const OS_FIELDS = [
  ["name", "Name"],
  ["version", "Version"],
  ["architecture", "Architecture"],
  ["service_pack", "Service pack"],
];

export const DOMAIN_FIELDS = [
  ["joined_domain", "Joined domain"],
  ["device_joined_domain", "Device joined to domain"],
];

export const PRODUCT_ATTRIBUTES = [
  ["enabled", "enabled"],
  ["real_time_protection", "real-time protection"],
  ["up_to_date", "up to date"],
  ["encrypted", "encrypted"],
];

export function camelOrSnake(object, field) {
  if (!object || typeof object !== "object") return undefined;
  if (field in object) return object[field];
  return object[field.replace(/_([a-z])/g, (_, c) => c.toUpperCase())];
}
