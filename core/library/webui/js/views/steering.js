const { useState } = window.preactHooks;
import { useResource } from "../api.js";
import { html, Badge, StatTile, ViewHeader, Loaded, formatDuration, formatNumber } from "../ui.js";

const RESULTS = ["all", "success", "failure", "cancelled", "skipped"];

function resultKind(result) {
  return result === "success" ? "ok" : result === "failure" ? "bad" : "warn";
}

function Run({ sample }) {
  const candidates = sample.candidates || [];
  const best = candidates.reduce((b, c) => (b === null || c.penalty < b.penalty ? c : b), null);
  return html`<details class="card run">
    <summary>
      <strong>Run ${sample.run}</strong>
      <span class="muted">${sample.time}</span>
      <${Badge} kind=${resultKind(sample.result)}>${sample.result}<//>
      <span>${formatDuration(sample.duration_ms)}</span>
      <span class="muted">${sample.geo_country}</span>
      ${sample.error_code ? html`<span class="muted">${sample.error}</span>` : null}
    </summary>
    <table>
      <thead><tr><th>PoP</th><th>Country</th><th>Address</th><th>RTT</th><th>Status</th>
        <th>PoP status</th><th>Load</th><th>Penalty</th></tr></thead>
      <tbody>${candidates.map((c) => html`<tr class=${c === best ? "best" : ""}>
        <td>${c.name}${c === best ? html`<${Badge} kind="ok">lowest penalty<//>` : null}</td>
        <td>${c.country}</td><td>${c.ip}</td><td class="num">${c.rtt_ms} ms</td>
        <td>${c.status}</td><td class="num">${c.pop_status}</td><td class="num">${c.pop_load}</td>
        <td class="num">${formatNumber(c.penalty)}</td>
      </tr>`)}</tbody>
    </table>
  </details>`;
}

export function SteeringView() {
  const res = useResource("vesklib/steering/samples.json");
  const [result, setResult] = useState("all");
  const [text, setText] = useState("");
  return html`<div>
    <${ViewHeader} title="Steering" resource=${res} />
    <${Loaded} resource=${res}>${(data) => {
      const samples = data.samples || [];
      const ok = samples.filter((s) => s.result === "success").length;
      const shown = samples.filter((s) => result === "all" || s.result === result).filter((s) => {
        if (!text) return true;
        const hay = [String(s.run), s.geo_country, ...(s.candidates || []).flatMap((c) =>
          [c.name, c.ip, c.country])].join(" ").toLowerCase();
        return hay.includes(text);
      });
      return html`<div>
        <div class="tiles">
          <${StatTile} label="Runs" value=${formatNumber(data.total_runs)} />
          <${StatTile} label="Samples held" value=${data.returned + " / " + data.capacity}>
            <div class="bar"><span style=${{ width: (100 * data.returned / (data.capacity || 1)) + "%" }}></span></div>
          <//>
          <${StatTile} label="Success rate" value=${samples.length ? Math.round(100 * ok / samples.length) + "%" : "n/a"} />
        </div>
        <div class="controls">
          <select value=${result} onChange=${(e) => setResult(e.target.value)}>
            ${RESULTS.map((r) => html`<option value=${r}>${r}</option>`)}
          </select>
          <input type="search" placeholder="Run, country, PoP or address" value=${text}
            onInput=${(e) => setText(e.target.value.toLowerCase())} />
        </div>
        ${shown.length ? shown.slice().reverse().map((s) => html`<${Run} sample=${s} />`)
          : html`<p class="muted">No samples.</p>`}
      </div>`;
    }}<//>
  </div>`;
}
