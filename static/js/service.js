// Talking to the service: JSON in and out, never from a cache, and polling
// loops that never overlap.
export const fresh = (url) => url + (url.includes('?') ? '&' : '?') + 't=' + Date.now();

// A service that stopped answering counts as unreachable after this long.
const TIMEOUT_MS = 8000;

export async function getJson(url) {
  const r = await fetch(fresh(url), { cache: 'no-store', signal: AbortSignal.timeout(TIMEOUT_MS) });
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

export async function getText(url) {
  const r = await fetch(fresh(url), { cache: 'no-store', signal: AbortSignal.timeout(TIMEOUT_MS) });
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.text();
}

export async function postJson(url, body) {
  const r = await fetch(url, {
    method: 'POST',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const data = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(data.error || data.detail || String(r.status));
  return data;
}

// Runs `fn` now and again `delay()` ms after each run ends, never overlapping.
export function every(delay, fn) {
  const run = async () => {
    try {
      await fn();
    } catch (e) {
      // Each loop shows its own trouble; keep going.
    }
    setTimeout(run, delay());
  };
  run();
}
