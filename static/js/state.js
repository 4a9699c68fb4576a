// What the page knows, and who wants to hear when it changes. Feature
// modules subscribe to named changes and draw only what those touch:
//   status, offline, levels, episodes, picture, cameras, runs — from the service;
//   view (zoom and pan), play (the player moved or started), run (a past run
//   or the live session picked), timeform (how times are written);
// and three requests any module may make: play-at (t), reveal (t), capture
// (a new capture began: what belonged to the old one goes).
import { el } from './dom.js';

const listeners = new Map();

export function on(names, fn) {
  for (const name of names.split(/\s+/)) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(fn);
  }
}

export function emit(name, detail) {
  for (const fn of listeners.get(name) || []) {
    try {
      fn(detail, name);
    } catch (e) {
      // One module's fault must not stop the others from drawing.
      console.error(name, e);
    }
  }
}

export const state = {
  status: null,
  offline: false,
  busy: false,
  duration: 0,
  // The duration the whole-session waveform was last drawn with: it is drawn
  // at most once a second while the duration grows, and a click or a hover
  // means the moment under it on screen.
  drawnDuration: 0,
  level: 0,
  recording: true,
  cameraFps: 1,
  cameraTs: 0,
  // The service's sampling: seconds per waveform value and the most values
  // a whole-session waveform has (both told by the service).
  bucketSeconds: 0.2,
  pointsLimit: 1600,
  // The session's first sample, seconds since the epoch, as the service knows it.
  startedAt: null,
  pictureUrl: null, // object URL of the picture on screen
  pictureAt: 0, // Date.now() when the picture on screen arrived
  cameras: null,
  runs: [], // the archive's runs, as /api/runs lists them
  // What the waveform shows: the whole session, or a stretch of it (seconds).
  view: null, // null, or { from, to, live } where live keeps the end at now
  // The drawn data: values from `from`, each covering `step` seconds.
  wave: { from: 0, step: 0.2, values: [] },
  whole: { from: 0, step: 0.2, values: [] }, // the whole session, pooled
  events: [], // loud episodes: { start, end, peak, floor? }
  currentEvent: -1, // the episode picked last
  hoverX: null,
  // The player.
  playFromAt: null, // the session moment playback last started from
  playerShown: false,
  partStart: 0, // where the part in the player begins, in session seconds
  srcDuration: -1, // session duration when the audio source was last set
  srcPart: 0, // the recording part in the player (1 is audio.wav)
  // A past run on screen instead of the capture under way.
  run: null, // its name, or null for the live session
  runStart: 0, // seconds since the epoch
  runDuration: 0,
  runParts: [], // its WAV parts: { name, start }; empty for one file
};

export const sessionTime = () => state.partStart + (el.audio.currentTime || 0);

// Where the waveform, the episodes and the sound come from: the capture
// under way, or the past run picked.
const runBase = () => '/api/runs/' + encodeURIComponent(state.run);
export const source = {
  levels: () => (state.run ? runBase() + '/levels' : '/api/levels'),
  events: () => (state.run ? runBase() + '/events' : '/api/events'),
  audio: (k) =>
    state.run ? runBase() + '/audio' + (k ? '?part=' + k : '') : k ? '/session.wav?part=' + k : '/session.wav',
  parts: () => (state.run ? state.runParts : (state.status && state.status.parts) || []),
  live: () => !state.run && !!(state.status && state.status.capturing),
};

// ---- how times are written -------------------------------------------------
// One form for the whole view: clock times from the session's start when
// that is known, else the time since the start. Every module writes times
// through timeBase(), and redraws them on `timeform`.

let guessedStart = null; // a capture without a start from the service: once per capture
let formKey = 'none';

export function timeBase() {
  if (state.run) return state.runStart;
  if (state.startedAt !== null && state.startedAt !== undefined) return state.startedAt;
  if (!source.live()) return null;
  // Older services do not say when the session began: the run under way
  // (named after its start, to the second) does, and failing that the
  // page's own estimate, made once so it does not wander.
  const cur = state.runs.find((r) => r.current);
  if (cur && cur.startedAt > 0) return cur.startedAt;
  if (guessedStart === null && state.duration > 0) guessedStart = Date.now() / 1000 - state.duration;
  return guessedStart;
}

export function forgetStart() {
  guessedStart = null;
}

export function checkTimeForm() {
  const base = timeBase();
  const key = base === null ? 'elapsed' : 'clock:' + base;
  if (key === formKey) return;
  formKey = key;
  emit('timeform');
}

// ---- the stretch on screen ---------------------------------------------------

export const MIN_SPAN = 4; // seconds: the closest zoom

export function shown() {
  if (state.view) return { from: state.view.from, to: state.view.to };
  const d = state.drawnDuration;
  return { from: 0, to: d > 0 && d <= state.duration ? d : state.duration };
}

// Shows [from, to]. When the span is held at its limits, `anchor` (the
// moment under the pointer or the pinch) keeps its place on screen.
export function setView(from, to, anchor) {
  const d = state.duration;
  let len = to - from;
  if (len < MIN_SPAN) {
    const a = anchor === undefined ? (from + to) / 2 : anchor;
    const k = len > 0 ? (a - from) / len : 0.5;
    from = a - k * MIN_SPAN;
    len = MIN_SPAN;
  }
  if (d <= 0 || len >= d) {
    state.view = null;
  } else {
    from = Math.min(Math.max(0, from), d - len);
    state.view = { from, to: from + len, live: from + len >= d - 0.3 };
  }
  emit('view');
}
