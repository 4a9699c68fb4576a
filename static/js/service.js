// Talking to the service. The page is told what changed over one stream
// (GET /api/live, Server-Sent Events); where that cannot be opened it polls
// as before, and where neither works it says so. Everything it hears goes
// into the state module, which tells the feature modules.
import { checkTimeForm, emit, forgetStart, source, state } from './state.js';

export const fresh = (url) => url + (url.includes('?') ? '&' : '?') + 't=' + Date.now();

// A service that stopped answering counts as unreachable after this long.
const TIMEOUT_MS = 8000;

async function get(url) {
  const r = await fetch(fresh(url), { cache: 'no-store', signal: AbortSignal.timeout(TIMEOUT_MS) });
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r;
}
export const getJson = async (url) => (await get(url)).json();
export const getText = async (url) => (await get(url)).text();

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

// Runs `fn` now and again `delay()` ms after each run ends, never
// overlapping, until the returned function is called.
export function every(delay, fn) {
  let stopped = false;
  let timer = null;
  const run = async () => {
    try {
      await fn();
    } catch (e) {
      // Each loop shows its own trouble; keep going.
    }
    if (!stopped) timer = setTimeout(run, delay());
  };
  run();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

// ---- status ------------------------------------------------------------------

function setOffline(off) {
  if (state.offline === off) return;
  state.offline = off;
  emit('offline');
}

let lastCamera = null;
function applyStatus(s) {
  const wasCapturing = state.status && state.status.capturing;
  state.status = s;
  setOffline(false);
  if (wasCapturing === false && s.capturing) forgetStart();
  emit('status');
  checkTimeForm();
  // The picker follows the camera actually in use at once (the stream tells
  // of new lists itself).
  const cam = s.cameraName + '|' + s.capturing;
  if (mode !== 'stream' && lastCamera !== null && cam !== lastCamera) refreshCameras().catch(() => {});
  lastCamera = cam;
}

export async function refreshStatus() {
  let s;
  try {
    s = await getJson('/api/status');
  } catch (e) {
    setOffline(true);
    throw e;
  }
  applyStatus(s);
}

// ---- the whole session's waveform ---------------------------------------------
// The session's history peak-pooled to at most pointsLimit values: groups of
// `factor` values from index 0. New values are pooled into the last group;
// when the factor changes the pooled history is read afresh.

const live = {
  capture: null, // the stream's capture id
  n: 0, // values of the history seen
  factor: 1,
  values: [],
  loading: null, // a whole read under way
  queue: [], // stream messages that came during it
  duration: 0,
  text: '',
};

function publishWhole() {
  if (state.run) return; // the live data waits while a past run is shown
  const newCapture = live.duration + 0.5 < state.duration;
  state.duration = live.duration;
  state.whole = { from: 0, step: live.factor * state.bucketSeconds, values: live.values };
  if (newCapture) {
    forgetStart();
    emit('capture');
  }
  emit('levels');
  checkTimeForm();
}

function applyCommon(l) {
  if (l.bucketSeconds > 0) state.bucketSeconds = l.bucketSeconds;
  if (l.pointsLimit > 0) state.pointsLimit = l.pointsLimit;
  if (l.startedAt !== undefined) state.startedAt = l.startedAt;
  if (l.level !== undefined) state.level = l.level;
  if (l.recording !== undefined) state.recording = l.recording;
  if (l.cameraFps !== undefined) state.cameraFps = l.cameraFps > 0 ? l.cameraFps : 1;
  if (l.cameraTs !== undefined) state.cameraTs = l.cameraTs;
}

async function readWhole() {
  const text = await getText('/api/levels');
  if (text === live.text) return; // a stopped session's answer does not change
  live.text = text;
  const l = JSON.parse(text);
  applyCommon(l);
  live.n = Math.round(l.duration / state.bucketSeconds);
  live.factor = Math.max(1, Math.ceil(live.n / state.pointsLimit));
  live.values = l.waveform;
  live.duration = l.duration;
  publishWhole();
}

// Reads the whole waveform once; stream messages meanwhile wait for it.
export function reloadLevels() {
  if (live.loading) return live.loading;
  live.loading = readWhole()
    .catch(() => {})
    .finally(() => {
      live.loading = null;
      const q = live.queue.splice(0);
      for (const m of q) onLevels(m);
    });
  return live.loading;
}

function onLevels(m) {
  if (live.loading) {
    live.queue.push(m);
    return;
  }
  applyCommon(m);
  if (m.capture !== live.capture) {
    const first = live.capture === null;
    live.capture = m.capture;
    if (first || m.from !== 0) {
      // Connected (or a capture began unseen): its history is read once.
      live.text = '';
      reloadLevels();
      return;
    }
    live.n = 0;
    live.values = [];
    live.factor = 1;
  }
  if (m.from > live.n) {
    // Values were missed (a reconnect): read the history afresh.
    live.text = '';
    reloadLevels();
    return;
  }
  const values = live.values;
  for (let i = live.n - m.from; i < m.values.length; i++) {
    const g = Math.floor(live.n / live.factor);
    const v = m.values[i];
    if (g < values.length) {
      if (v > values[g]) values[g] = v;
    } else {
      values.push(v);
    }
    live.n++;
  }
  live.duration = m.duration !== undefined ? Math.max(m.duration, live.n * state.bucketSeconds) : live.n * state.bucketSeconds;
  live.text = '';
  if (Math.max(1, Math.ceil(live.n / state.pointsLimit)) !== live.factor) {
    reloadLevels();
    return;
  }
  publishWhole();
}

// A stretch of the waveform at `points` values, for a zoomed view.
export async function fetchStretch(from, to, points) {
  const l = await getJson(`${source.levels()}?from=${from.toFixed(2)}&to=${to.toFixed(2)}&points=${points}`);
  return l;
}

// ---- episodes ------------------------------------------------------------------

// The live session's episodes, kept while a past run is on screen so that
// the stream's changes always apply to the list they were made against.
let liveEvents = [];
let eventsText = '';
function applyEvents(from) {
  if (state.run) return;
  state.events = liveEvents;
  if (state.currentEvent >= liveEvents.length) state.currentEvent = -1;
  emit('episodes', { from });
}

export async function refreshEvents() {
  const text = await getText('/api/events');
  if (text === eventsText) return; // nothing changed (an idle session, mostly)
  eventsText = text;
  liveEvents = JSON.parse(text).events;
  applyEvents(0);
}

// The stream's episodes event: the list from `from` on (a new stream's first
// one from 0), in place of what the page has from there.
function onEpisodes(m) {
  eventsText = '';
  if (m.from === undefined) {
    liveEvents = m.events; // a service that sends the whole list each time
    applyEvents(0);
    return;
  }
  if (m.from > liveEvents.length) {
    // Cannot happen on one stream; should it, the whole list is read again.
    refreshEvents().catch(() => {});
    return;
  }
  liveEvents = liveEvents.slice(0, m.from).concat(m.events);
  applyEvents(m.from);
}

// ---- cameras, runs, picture ---------------------------------------------------

export async function refreshCameras() {
  state.cameras = await getJson('/api/cameras');
  emit('cameras');
}

export async function refreshRuns() {
  const { runs } = await getJson('/api/runs');
  state.runs = runs;
  emit('runs');
  checkTimeForm();
}

// The latest picture as an object URL, or null with the camera's answer
// when there is none.
export async function fetchPicture() {
  const r = await fetch(fresh('/camera.jpg'), { cache: 'no-store', signal: AbortSignal.timeout(TIMEOUT_MS) });
  if (!r.ok) return { url: null, text: await r.text() };
  return { url: URL.createObjectURL(await r.blob()), text: null };
}

// ---- a past run ------------------------------------------------------------------

// Reads what the source on screen shows: a past run's waveform and episodes
// once (they do not change), or the live session's afresh.
export async function loadSource() {
  if (!state.run) {
    live.text = '';
    state.duration = 0;
    if (mode === 'stream') {
      // The stream kept the episodes up to date meanwhile.
      applyEvents(0);
      await reloadLevels();
    } else {
      eventsText = '';
      await Promise.allSettled([reloadLevels(), refreshEvents()]);
    }
    return;
  }
  const run = state.run;
  const [levels, events] = await Promise.allSettled([getJson(source.levels()), getJson(source.events())]);
  if (state.run !== run) return;
  if (levels.status === 'fulfilled') {
    const l = levels.value;
    if (l.bucketSeconds > 0) state.bucketSeconds = l.bucketSeconds;
    if (l.pointsLimit > 0) state.pointsLimit = l.pointsLimit;
    state.recording = l.recording;
    state.runParts = l.parts || [];
    state.duration = l.duration;
    const n = Math.round(l.duration / state.bucketSeconds);
    state.whole = {
      from: 0,
      step: Math.max(1, Math.ceil(n / state.pointsLimit)) * state.bucketSeconds,
      values: l.waveform,
    };
    emit('levels');
  }
  if (events.status === 'fulfilled') {
    state.events = events.value.events;
    emit('episodes');
  }
}

// ---- told, or polling -------------------------------------------------------------

let mode = 'none'; // 'stream' or 'poll'
let stream = null;
let pollers = [];
let retryTimer = null;

function startPolling() {
  if (mode === 'poll') return;
  mode = 'poll';
  pollers = [
    every(() => 2000, refreshStatus),
    every(() => 1000, async () => {
      if (!state.run) await reloadLevels();
    }),
    every(() => 3000, async () => {
      if (!state.run) await refreshEvents();
    }),
    every(() => Math.min(10000, Math.max(100, 1000 / state.cameraFps)), async () => emit('picture')),
    every(() => 15000, refreshCameras),
    every(() => 10000, refreshRuns),
  ];
}

function stopPolling() {
  for (const stop of pollers) stop();
  pollers = [];
}

const handlers = {
  status: applyStatus,
  levels: onLevels,
  episodes: onEpisodes,
  picture: (m) => {
    state.cameraTs = m.cameraTs;
    emit('picture');
  },
  cameras: (m) => {
    state.cameras = m;
    emit('cameras');
  },
  runs: () => refreshRuns().catch(() => {}),
};

function openStream() {
  clearTimeout(retryTimer);
  if (typeof EventSource === 'undefined') {
    startPolling();
    return;
  }
  let opened = false;
  const es = new EventSource('/api/live');
  stream = es;
  es.addEventListener('open', () => {
    opened = true;
    stopPolling();
    mode = 'stream';
  });
  for (const [name, fn] of Object.entries(handlers)) {
    es.addEventListener(name, (e) => {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch (err) {
        return; // a message the page does not understand
      }
      fn(m);
    });
  }
  es.addEventListener('error', () => {
    // Closed by the service, or never opened (an older service answers
    // 404): poll, and try the stream again now and then.
    if (stream !== es) return;
    es.close();
    stream = null;
    startPolling();
    retryTimer = setTimeout(openStream, opened ? 2000 : 30000);
  });
}

export const streaming = () => mode === 'stream';

export function connect() {
  openStream();
  // What the stream does not carry.
  refreshRuns().catch(() => {});
}
