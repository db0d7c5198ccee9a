// Shared components and formatting.
const { h } = window.preact;
export const html = window.htm.bind(h);

const ACRONYMS = ["id", "ip", "rtt", "dns", "url", "tcp", "udp", "gp", "cp", "os", "mac",
  "uuid", "pop", "sa", "usa", "tdt", "ssl", "dtls", "km", "ms", "mfa", "sso", "cpu"];

export function humanize(key) {
  return String(key).split(/[_\s]+/).filter(Boolean).map((w, i) => {
    const lower = w.toLowerCase();
    if (ACRONYMS.includes(lower)) return lower.toUpperCase();
    return i === 0 ? lower.charAt(0).toUpperCase() + lower.slice(1) : lower;
  }).join(" ");
}

export function formatNumber(n) {
  return typeof n === "number" ? n.toLocaleString("en-US") : String(n ?? "");
}

export function formatDuration(ms) {
  if (typeof ms !== "number") return "";
  if (ms < 1000) return ms + " ms";
  const s = ms / 1000;
  if (s < 60) return s.toFixed(s < 10 ? 2 : 1) + " s";
  const m = Math.floor(s / 60);
  return m + " min " + Math.round(s - m * 60) + " s";
}

export function relativeTime(date) {
  if (!date) return "";
  const s = Math.round((Date.now() - date.getTime()) / 1000);
  if (s < 5) return "just now";
  if (s < 60) return s + " s ago";
  return Math.round(s / 60) + " min ago";
}

export function Value({ value }) {
  if (value === null || value === undefined) return html`<span class="muted">none</span>`;
  if (typeof value === "boolean") {
    return html`<span class="badge ${value ? "ok" : ""}">${value ? "yes" : "no"}</span>`;
  }
  if (typeof value === "number") return formatNumber(value);
  if (Array.isArray(value)) return value.map((v) => String(v)).join(", ");
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

export function Card({ title, children }) {
  return html`<section class="card">${title ? html`<h3>${title}</h3>` : null}${children}</section>`;
}

export function Badge({ kind, children }) {
  return html`<span class="badge ${kind || ""}">${children}</span>`;
}

export function Notice({ kind, children }) {
  return html`<div class="notice ${kind || ""}" role=${kind === "error" ? "alert" : "status"}>${children}</div>`;
}

export function Skeleton() {
  return html`<div class="skeleton" aria-busy="true"></div>`;
}

export function StatTile({ label, value, children }) {
  return html`<div class="tile"><div class="label">${label}</div><div class="value">${value}</div>${children}</div>`;
}

export function ViewHeader({ title, resource, children }) {
  return html`<div class="view-header">
    <h2>${title}</h2>
    <div class="meta">
      ${resource && resource.updated ? "updated " + relativeTime(resource.updated) + " " : ""}
      ${children}
      ${resource ? html`<button onClick=${resource.reload} disabled=${resource.loading}>Reload</button>` : null}
    </div>
  </div>`;
}

// Loading, error and data states of one resource in one place.
export function Loaded({ resource, children }) {
  if (resource.error) return html`<${Notice} kind="error">${resource.error}<//>`;
  if (resource.data === null) return html`<${Skeleton} />`;
  return children(resource.data);
}
