// The waveform along the bottom edge: the whole session or a zoomed stretch
// of it, the loud episodes marked, zoom and pan by wheel, pinch and drag, and
// a click that plays from the loudest moment near the pointer.
import { el, state } from './state.js';
import { getJson, getText } from './service.js';
import { fmtMoment } from './format.js';
import { forgetRecording, playFrom, sessionTime, playerShown } from './player.js';

const AXIS = 16; // px for the time labels under the bars
const MIN_SPAN = 4; // seconds: the closest zoom
const SNAP_PX = 8; // a click looks this far either side for the loudest moment
const BUCKET = 0.2;

// ---- the stretch on screen ------------------------------------------------

export function shown() {
  return state.view ? { from: state.view.from, to: state.view.to } : { from: 0, to: state.duration };
}

const width = () => el.wave.clientWidth || 1;
const xOf = (t) => {
  const s = shown();
  return s.to > s.from ? ((t - s.from) / (s.to - s.from)) * width() : 0;
};
const tOf = (x) => {
  const s = shown();
  return s.from + (x / width()) * (s.to - s.from);
};

let fetchTimer = null;
export function setView(from, to) {
  const d = state.duration;
  let len = Math.max(MIN_SPAN, to - from);
  if (d <= 0 || len >= d) {
    state.view = null;
  } else {
    from = Math.min(Math.max(0, from), d - len);
    state.view = { from, to: from + len, live: from + len >= d - 0.3 };
  }
  el.zoomReset.hidden = !state.view;
  draw();
  clearTimeout(fetchTimer);
  fetchTimer = setTimeout(() => refreshLevels().catch(() => {}), 120);
}

// Shows the moment `t` if it lies outside the stretch on screen.
export function reveal(t) {
  if (!state.view || (t >= state.view.from && t <= state.view.to)) return;
  const len = state.view.to - state.view.from;
  setView(t - len / 4, t - len / 4 + len);
}

// ---- drawing -----------------------------------------------------------------

function sizeCanvas() {
  const dpr = window.devicePixelRatio || 1;
  const w = el.wave.clientWidth;
  const h = el.wave.clientHeight;
  const pw = Math.max(1, Math.round(w * dpr));
  const ph = Math.max(1, Math.round(h * dpr));
  if (el.wave.width !== pw || el.wave.height !== ph) {
    el.wave.width = pw;
    el.wave.height = ph;
  }
  const ctx = el.wave.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return { ctx, w, h };
}

// Tick spacing in seconds: about one label per 90 px.
const STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200];

function drawTicks(ctx, w, h) {
  const s = shown();
  const len = s.to - s.from;
  const every = STEPS.find((e) => (len / e) * 90 <= w) || 86400;
  // While capturing the labels are clock times, so ticks sit on round clock
  // times (08:15, 08:30); otherwise on round times since the start.
  let first = Math.ceil(s.from / every) * every;
  if (state.status && state.status.capturing) {
    const begin = Date.now() / 1000 - state.duration; // the session's start, wall clock
    const tz = -new Date().getTimezoneOffset() * 60;
    first = Math.ceil((begin + s.from + tz) / every) * every - tz - begin;
  }
  ctx.fillStyle = '#a3a9b5';
  ctx.font = '11px system-ui, sans-serif';
  ctx.textBaseline = 'bottom';
  ctx.textAlign = 'left';
  for (let t = first; t <= s.to; t += every) {
    if (t <= s.from) continue;
    const x = xOf(t);
    ctx.fillRect(x, h - AXIS, 1, 4);
    const text = fmtMoment(t, every < 60);
    const tw = ctx.measureText(text).width;
    // Kept whole inside the canvas at both edges.
    ctx.fillText(text, Math.min(Math.max(0, x - tw / 2), w - tw), h);
  }
}

export function draw() {
  const { ctx, w, h } = sizeCanvas();
  ctx.clearRect(0, 0, w, h);
  const { from, step, values } = state.wave;
  el.hint.hidden = values.length > 0 || state.duration > 0;
  if (state.duration <= 0) {
    el.hint.hidden = false;
    return;
  }
  const mid = (h - AXIS) / 2;
  const amp = mid - 1;

  // The loud episodes behind the bars, with a mark above each.
  const current = state.currentEvent;
  for (let i = 0; i < state.events.length; i++) {
    const e = state.events[i];
    const x0 = xOf(e.start);
    const x1 = Math.max(x0 + 3, xOf(e.end));
    if (x1 < 0 || x0 > w) continue;
    ctx.fillStyle = i === current ? 'rgba(245,185,66,0.34)' : 'rgba(245,185,66,0.16)';
    ctx.fillRect(x0, 0, x1 - x0, h - AXIS);
    ctx.fillStyle = '#f5b942';
    ctx.fillRect(x0, 0, x1 - x0, 3);
  }

  let top = 0.05;
  for (const v of values) if (v > top) top = v;
  const barW = xOf(from + step) - xOf(from);
  const gap = barW > 3 ? 1 : 0;
  for (let i = 0; i < values.length; i++) {
    const x = xOf(from + i * step);
    if (x + barW < 0 || x > w) continue;
    // Square root: quiet stretches stay visible, spikes still stand out.
    const v = Math.sqrt(values[i] / top);
    const bh = Math.max(1, v * amp);
    ctx.fillStyle = v > 0.6 ? '#f5b942' : v > 0.35 ? '#d8c894' : '#7f98b8';
    ctx.fillRect(x, mid - bh, Math.max(1, barW - gap), bh * 2);
  }

  drawTicks(ctx, w, h);

  // Where the player is.
  if (playerShown()) {
    const x = Math.min(w, xOf(sessionTime()));
    if (x >= 0) {
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(x - 1, 0, 2, h - AXIS);
      ctx.beginPath();
      ctx.moveTo(x - 5, 0);
      ctx.lineTo(x + 5, 0);
      ctx.lineTo(x, 6);
      ctx.fill();
    }
  }
  if (state.hoverX !== null) {
    ctx.fillStyle = 'rgba(255,255,255,0.35)';
    ctx.fillRect(state.hoverX, 0, 1, h - AXIS);
  }
}

// ---- readings ----------------------------------------------------------------

let lastLevels = { text: '', url: '' };

export async function refreshLevels() {
  const v = state.view;
  // Zoomed: as many points as the canvas draws, of the stretch shown only.
  const url = v
    ? `/api/levels?from=${v.from.toFixed(2)}&to=${v.to.toFixed(2)}&points=${Math.max(1, Math.round(width()))}`
    : '/api/levels';
  const text = await getText(url);
  // A stopped session's answer does not change: nothing to draw again.
  if (text === lastLevels.text && url === lastLevels.url) return;
  lastLevels = { text, url };
  const l = JSON.parse(text);
  if (l.duration + 0.5 < state.duration) {
    // A new capture began: its waveform starts afresh.
    forgetRecording();
    state.view = null;
    el.zoomReset.hidden = true;
  }
  state.duration = l.duration;
  state.recording = l.recording;
  state.cameraFps = l.cameraFps > 0 ? l.cameraFps : 1;
  state.cameraTs = l.cameraTs;
  if (l.from !== undefined) {
    state.wave = { from: l.from, step: l.step, values: l.waveform };
  } else {
    const n = Math.round(l.duration / BUCKET);
    const factor = n > 1600 ? Math.ceil(n / 1600) : 1;
    state.wave = { from: 0, step: factor * BUCKET, values: l.waveform };
  }
  // A zoomed view at the live end keeps following it.
  if (state.view && state.view.live && state.view.to < state.duration) {
    const len = state.view.to - state.view.from;
    state.view = { from: state.duration - len, to: state.duration, live: true };
  }
  el.wave.classList.toggle('no-play', !state.recording);
  draw();
}

// The loudest moment within SNAP_PX of x: first the loudest drawn point, then
// its loudest 0.2 s stretch when a point covers several.
async function loudestNear(x) {
  const { from, step, values } = state.wave;
  const lo = tOf(x - SNAP_PX);
  const hi = tOf(x + SNAP_PX);
  let best = -1;
  for (let i = Math.max(0, Math.floor((lo - from) / step)); i < values.length; i++) {
    const t = from + i * step;
    if (t > hi) break;
    if (t + step < lo) continue;
    if (best < 0 || values[i] > values[best]) best = i;
  }
  if (best < 0) return Math.min(Math.max(0, tOf(x)), state.duration);
  const t0 = from + best * step;
  if (step <= BUCKET + 1e-6) return t0;
  const n = Math.round(step / BUCKET);
  const fine = await getJson(`/api/levels?from=${t0.toFixed(2)}&to=${(t0 + step).toFixed(2)}&points=${n}`);
  const w = fine.waveform;
  if (!w.length) return t0;
  let j = 0;
  for (let k = 1; k < w.length; k++) if (w[k] > w[j]) j = k;
  return fine.from + j * fine.step;
}

// ---- pointer, wheel and pinch ---------------------------------------------------

function localX(clientX) {
  const r = el.wave.getBoundingClientRect();
  return Math.min(Math.max(clientX - r.left, 0), r.width);
}

export function initWaveform() {
  const pointers = new Map(); // pointerId -> clientX
  let gesture = null; // { kind: 'press'|'pan'|'pinch', ... }

  el.wave.addEventListener('pointerdown', (e) => {
    if (state.duration <= 0) return;
    try {
      el.wave.setPointerCapture(e.pointerId);
    } catch (err) {
      // A pointer the browser no longer tracks: the gesture still works.
    }
    pointers.set(e.pointerId, e.clientX);
    const s = shown();
    if (pointers.size === 1) {
      gesture = { kind: 'press', x: e.clientX, from: s.from, to: s.to };
    } else if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      const centre = tOf(localX((a + b) / 2));
      gesture = { kind: 'pinch', dist: Math.max(10, Math.abs(a - b)), centre, from: s.from, to: s.to };
    }
  });

  el.wave.addEventListener('pointermove', (e) => {
    if (pointers.has(e.pointerId)) pointers.set(e.pointerId, e.clientX);
    if (gesture && gesture.kind !== 'pinch' && pointers.size === 1) {
      const dx = e.clientX - gesture.x;
      if (gesture.kind === 'press' && Math.abs(dx) > 5) gesture.kind = 'pan';
      if (gesture.kind === 'pan') {
        const dt = (dx / width()) * (gesture.to - gesture.from);
        setView(gesture.from - dt, gesture.to - dt);
      }
    } else if (gesture && gesture.kind === 'pinch' && pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      const k = gesture.dist / Math.max(10, Math.abs(a - b));
      const c = gesture.centre;
      setView(c - (c - gesture.from) * k, c + (gesture.to - c) * k);
    }
    if (e.pointerType === 'mouse' && state.duration > 0) {
      const x = localX(e.clientX);
      state.hoverX = x;
      el.hover.hidden = false;
      el.hover.textContent = fmtMoment(tOf(x), true);
      // Kept whole inside the band at both edges.
      const half = el.hover.offsetWidth / 2;
      el.hover.style.left = Math.min(Math.max(x, half), width() - half) + 'px';
      if (!gesture) draw();
    }
  });

  const release = async (e) => {
    if (!pointers.delete(e.pointerId)) return;
    const g = gesture;
    if (pointers.size === 0) gesture = null;
    if (e.type === 'pointerup' && g && g.kind === 'press') {
      try {
        playFrom(await loudestNear(localX(e.clientX)));
      } catch (err) {
        playFrom(tOf(localX(e.clientX)));
      }
    }
  };
  el.wave.addEventListener('pointerup', release);
  el.wave.addEventListener('pointercancel', release);

  el.wave.addEventListener('pointerleave', () => {
    state.hoverX = null;
    el.hover.hidden = true;
    draw();
  });

  el.wave.addEventListener(
    'wheel',
    (e) => {
      if (state.duration <= 0) return;
      e.preventDefault();
      const s = shown();
      const len = s.to - s.from;
      if (Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
        const dt = (e.deltaX / width()) * len;
        setView(s.from + dt, s.to + dt);
        return;
      }
      const t = tOf(localX(e.clientX));
      const k = Math.exp(Math.max(-1, Math.min(1, e.deltaY * 0.002)));
      setView(t - (t - s.from) * k, t + (s.to - t) * k);
    },
    { passive: false },
  );

  el.zoomReset.addEventListener('click', () => setView(0, Infinity));
  window.addEventListener('resize', draw);
}
