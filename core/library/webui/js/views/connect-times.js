const { useState } = window.preactHooks;
import { useResource } from "../api.js";
import { html, Badge, Card, StatTile, ViewHeader, Loaded, formatDuration, formatNumber } from "../ui.js";

const FILTERS = ["all", "clean", "sleep", "user wait"];

export function phaseName(name) {
  return String(name || "").replace(/^CONNECT_TIME_ID_/, "");
}

function matches(record, filter) {
  if (filter === "clean") return !record.sleep_duration_ms && !record.user_interaction;
  if (filter === "sleep") return record.sleep_duration_ms > 0;
  if (filter === "user wait") return !!record.user_interaction;
  return true;
}

// Mean duration per occurrence of each top-level phase over all records.
function phaseMeans(records) {
  const sums = new Map();
  for (const r of records) {
    for (const p of r.phases || []) {
      const key = phaseName(p.name);
      const s = sums.get(key) || { total: 0, count: 0 };
      s.total += p.duration_ms || 0;
      s.count += 1;
      sums.set(key, s);
    }
  }
  return [...sums.entries()].map(([name, s]) => [name, s.total / s.count]);
}

function Phases({ phases }) {
  if (!phases || !phases.length) return null;
  return html`<ul class="phase">${phases.map((p) => html`<li>
    ${phaseName(p.name)} <span class="muted">${formatDuration(p.duration_ms)}</span>
    ${p.direct === false ? html`<span class="muted"> from ${phaseName(p.from_name)}</span>` : null}
    <${Phases} phases=${p.phases} />
  </li>`)}</ul>`;
}

export function ConnectTimesView() {
  const res = useResource("vesklib/connect-time/history.json");
  const [filter, setFilter] = useState("all");
  return html`<div>
    <${ViewHeader} title="Connect times" resource=${res} />
    <${Loaded} resource=${res}>${(data) => {
      const records = data.records || [];
      const shown = records.filter((r) => matches(r, filter));
      return html`<div>
        <div class="tiles">
          <${StatTile} label="Connects" value=${formatNumber(data.total_connects)} />
          <${StatTile} label="Records held" value=${data.returned + " / " + data.capacity} />
        </div>
        <div class="controls">${FILTERS.map((f) => html`<button
          class=${f === filter ? "active" : ""} aria-pressed=${f === filter}
          onClick=${() => setFilter(f)}>${f}</button>`)}</div>
        <div class="grid">
          <${Card} title="Mean per phase">
            <table class="kv"><tbody>${phaseMeans(records).map(([n, ms]) =>
              html`<tr><td>${n}</td><td class="num">${formatDuration(Math.round(ms))}</td></tr>`)}
            </tbody></table>
          <//>
          ${shown.slice().reverse().map((r) => html`<${Card} title=${"Connect " + r.connect}>
            <div class="muted">${r.time}</div>
            <div>Total <strong>${formatDuration(r.total_duration_ms)}</strong>
              ${r.sleep_duration_ms ? html`<${Badge} kind="warn">sleep ${formatDuration(r.sleep_duration_ms)}<//>` : null}
              ${r.user_interaction ? html`<${Badge}>user wait<//>` : null}</div>
            <${Phases} phases=${r.phases} />
          <//>`)}
        </div>
      </div>`;
    }}<//>
  </div>`;
}
