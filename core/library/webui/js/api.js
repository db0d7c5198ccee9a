// Reading the JSON status pages of the local server.
const { useState, useEffect, useCallback } = window.preactHooks;

export const REQUEST_TIMEOUT_MS = 15000;

// Paths are relative to the UI's own location: "vesklib/settings.json" read from
// /ui/index.html is /vesklib/settings.json.
export function pageUrl(path) {
  return new URL("../" + path, window.location.href).toString();
}

export async function fetchJson(path) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  let response;
  try {
    response = await fetch(pageUrl(path), { cache: "no-store", signal: controller.signal });
  } catch (e) {
    if (controller.signal.aborted) {
      throw new Error("Request timed out after " + REQUEST_TIMEOUT_MS / 1000 + "s");
    }
    throw e;
  } finally {
    clearTimeout(timer);
  }
  if (!response.ok) {
    throw new Error(response.status + " " + (response.statusText || "request failed"));
  }
  const data = await response.json();
  if (data && typeof data === "object" && typeof data.error === "string") {
    throw new Error(data.error);
  }
  return data;
}

// { loading, data, error, updated, reload } for one status page.
export function useResource(path) {
  const [state, setState] = useState({ loading: true, data: null, error: null, updated: null });
  const reload = useCallback(() => {
    setState((s) => ({ ...s, loading: true }));
    fetchJson(path).then(
      (data) => setState({ loading: false, data, error: null, updated: new Date() }),
      (e) => setState((s) => ({ ...s, loading: false, error: e.message || String(e) })));
  }, [path]);
  useEffect(reload, [reload]);
  return { ...state, reload };
}
