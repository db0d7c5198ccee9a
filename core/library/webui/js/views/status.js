const { useState } = window.preactHooks;
import { useResource } from "../api.js";
import { html, Card, Badge, Value, ViewHeader, Loaded, humanize } from "../ui.js";
import { REGISTRATION_SUMMARY, REGISTRATION_DETAILS, RUNTIME_FIELDS, registrationValue,
  transportText, pathValue } from "../status-data.mjs";

// Plain values go to "general", nested objects become their own groups.
function groupSettings(settings) {
  const groups = { general: {} };
  for (const [key, value] of Object.entries(settings || {})) {
    if (value && typeof value === "object" && !Array.isArray(value)) groups[key] = value;
    else groups.general[key] = value;
  }
  return groups;
}

function SettingsGroup({ name, values, filter }) {
  const rows = Object.entries(values).filter(([k]) => !k.endsWith("_gp"))
    .filter(([k]) => !filter || (name + " " + k).toLowerCase().includes(filter));
  if (!rows.length) return null;
  return html`<${Card} title=${humanize(name)}>
    <table class="kv"><tbody>
      ${rows.map(([k, v]) => html`<tr>
        <td>${humanize(k)}</td>
        <td><${Value} value=${v} />${(k + "_gp") in values
          ? html`<${Badge} kind="warn">remote: ${String(values[k + "_gp"])}<//>` : null}</td>
      </tr>`)}
    </tbody></table>
  <//>`;
}

function Registration({ request }) {
  const row = ([field, label]) => {
    let value = registrationValue(request, field);
    if (field === "is_tcp") value = transportText(value);
    return value === undefined ? null : html`<tr><td>${label}</td><td><${Value} value=${value} /></td></tr>`;
  };
  return html`<${Card} title="Registration">
    <table class="kv"><tbody>${REGISTRATION_SUMMARY.map(row)}</tbody></table>
    <details><summary>Details</summary>
      <table class="kv"><tbody>${REGISTRATION_DETAILS.map(row)}</tbody></table>
    </details>
  <//>`;
}

export function StatusView() {
  const settings = useResource("vesklib/settings.json");
  const registration = useResource("vesklib/register_message.json");
  const [filter, setFilter] = useState("");
  return html`<div>
    <${ViewHeader} title="Status" resource=${settings} />
    <div class="controls">
      <input type="search" placeholder="Filter settings" value=${filter}
        onInput=${(e) => setFilter(e.target.value.toLowerCase())} />
    </div>
    <${Loaded} resource=${settings}>${(data) => html`<div class="grid">
      <${Card} title="Runtime">
        <table class="kv"><tbody>${RUNTIME_FIELDS.map(([path, label]) =>
          html`<tr><td>${label}</td><td><${Value} value=${pathValue(data, path)} /></td></tr>`)}
        </tbody></table>
      <//>
      ${registration.data ? html`<${Registration} request=${registration.data} />` : null}
      ${Object.entries(groupSettings(data)).map(([name, values]) =>
        html`<${SettingsGroup} name=${name} values=${values} filter=${filter} />`)}
    </div>`}<//>
  </div>`;
}
