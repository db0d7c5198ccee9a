import { useResource } from "../api.js";
import { html, Badge, Card, Notice, Value, ViewHeader, Loaded } from "../ui.js";
import { REPORT_FIELDS, OS_FIELDS, DOMAIN_FIELDS, PRODUCT_ATTRIBUTES, productTypes,
  camelOrSnake } from "../posture-data.mjs";

function Fields({ object, fields }) {
  return html`<table class="kv"><tbody>${fields.map(([f, label]) => {
    const v = camelOrSnake(object, f);
    return v === undefined ? null : html`<tr><td>${label}</td><td><${Value} value=${v} /></td></tr>`;
  })}</tbody></table>`;
}

function download(report) {
  const blob = new Blob([JSON.stringify(report, null, 2)], { type: "application/json" });
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  link.download = "device-posture-report.json";
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

export function DevicePostureView() {
  const res = useResource("vesklib/device-posture/cache.json");
  return html`<div>
    <${ViewHeader} title="Device posture" resource=${res}>
      ${res.data && res.data.report ? html`<button onClick=${() => download(res.data.report)}>Download</button>` : null}
    <//>
    <${Loaded} resource=${res}>${(data) => {
      const report = data.report;
      if (!report) return html`<${Notice}>No posture report is cached.<//>`;
      const products = camelOrSnake(report, "products") || [];
      return html`<div>
        <div class="grid">
          <${Card} title="Report"><${Fields} object=${report} fields=${REPORT_FIELDS} /><//>
          <${Card} title="Operating system">
            <${Fields} object=${camelOrSnake(report, "posture_os_info") || {}} fields=${OS_FIELDS} /><//>
          <${Card} title="Domain"><${Fields} object=${report} fields=${DOMAIN_FIELDS} /><//>
        </div>
        <h3>Products</h3>
        <table class="card">
          <thead><tr><th>Type</th><th>Name</th><th>Vendor</th><th>Version</th><th>Status</th>
            <th>Vendor ID</th><th>Product ID</th></tr></thead>
          <tbody>${products.map((p) => html`<tr>
            <td>${productTypes(camelOrSnake(p, "capabilities"))}</td>
            <td>${camelOrSnake(p, "name")}</td><td>${camelOrSnake(p, "vendor")}</td>
            <td>${camelOrSnake(p, "version")}</td>
            <td>${PRODUCT_ATTRIBUTES.map(([f, label]) => {
              const v = camelOrSnake(p, f);
              return v === undefined ? null : html`<${Badge} kind=${v ? "ok" : "bad"}>${v ? "" : "not "}${label}<//>`;
            })}</td>
            <td>${camelOrSnake(p, "vendor_id")}</td><td>${camelOrSnake(p, "product_id")}</td>
          </tr>`)}</tbody>
        </table>
      </div>`;
    }}<//>
  </div>`;
}
