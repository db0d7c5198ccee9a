// The status application: a toolbar with four tabs, the page chosen by the URL fragment.
const { render } = window.preact;
const { useState, useEffect } = window.preactHooks;
import { html } from "./ui.js";
import { StatusView } from "./views/status.js";
import { SteeringView } from "./views/steering.js";
import { ConnectTimesView } from "./views/connect-times.js";
import { DevicePostureView } from "./views/device-posture.js";

const PAGES = [
  { id: "status", title: "Status", view: StatusView },
  { id: "steering", title: "Steering", view: SteeringView },
  { id: "connect-times", title: "Connect times", view: ConnectTimesView },
  { id: "device-posture", title: "Device posture", view: DevicePostureView },
];

function currentPage() {
  const id = window.location.hash.replace(/^#/, "");
  return PAGES.find((p) => p.id === id) || PAGES[0];
}

function App() {
  const [page, setPage] = useState(currentPage());
  useEffect(() => {
    const onHash = () => setPage(currentPage());
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);
  const View = page.view;
  return html`<div>
    <header class="toolbar">
      <span class="brand">VeskLib</span>
      <nav class="tabs">${PAGES.map((p) => html`<a href=${"#" + p.id}
        class=${p === page ? "active" : ""} aria-current=${p === page ? "page" : null}>${p.title}</a>`)}</nav>
    </header>
    <main data-page=${page.id}><${View} key=${page.id} /></main>
  </div>`;
}

render(html`<${App} />`, document.getElementById("app"));
