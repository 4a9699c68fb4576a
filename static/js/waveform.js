// The waveform along the bottom edge: the whole session or a zoomed stretch
// of it, the loud episodes marked, zoom and pan by wheel, pinch and drag.
// A click inside an episode plays it from just before its start; elsewhere
// from the loudest moment near the pointer.
import { el } from './dom.js';
import { fmtMoment } from './format.js';
import { emit, on, sessionTime, setView, shown, state, timeBase } from './state.js';
import { fetchStretch } from './service.js';

const AXIS = 16; // px for the time labels under the bars
const SNAP_PX = 8; // a click looks this far either side for the loudest moment
const EPISODE_LEAD = 0.5; // s of quiet before an episode, so its start is heard whole
const EPISODE_MIN_PX = 3; // an episode is drawn (and clickable) at least this wide

// The canvas's width, read from the layout only after it may have changed:
// drawing maps thousands of moments to x, and each read of clientWidth makes
// the browser check its layout.
let waveWidth = 0;
const width = () => waveWidth || (waveWidth = el.wave.clientWidth) || 1;
const xOf = (t) => {
  const s = shown();
  return s.to > s.from ? ((t - s.from) / (s.to - s.from)) * width() : 0;
};
const tOf = (x) => {
  const s = shown();
  return s.from + (x / width()) * (s.to - s.from);
};

// ---- drawing: at most once a frame, only when something shown changed --------

let drawQueued = false;
function requestDraw() {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => {
    drawQueued = false;
    draw();
  });
}

function sizeCanvas() {
  const dpr = window.devicePixelRatio || 1;
  const w = (waveWidth = el.wave.clientWidth);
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
  const base = timeBase();
  // Clock labels sit on round clock times (08:15, 08:30); times since the
  // start on round times since the start.
  let first = Math.ceil(s.from / every) * every;
  if (base !== null) {
    const tz = -new Date().getTimezoneOffset() * 60;
    first = Math.ceil((base + s.from + tz) / every) * every - tz - base;
  }
  ctx.fillStyle = '#a3a9b5';
  ctx.font = '11px system-ui, sans-serif';
  ctx.textBaseline = 'bottom';
  ctx.textAlign = 'left';
  for (let t = first; t <= s.to; t += every) {
    if (t <= s.from) continue;
    const x = xOf(t);
    ctx.fillRect(x, h - AXIS, 1, 4);
    const text = fmtMoment(t, every < 60, base);
    const tw = ctx.measureText(text).width;
    // Kept whole inside the canvas at both edges.
    ctx.fillText(text, Math.min(Math.max(0, x - tw / 2), w - tw), h);
  }
}

// Each bar's colour by its drawn height (0..1 of the scale): (lo, hi].
const BAR_COLOURS = [
  ['#7f98b8', -Infinity, 0.35],
  ['#d8c894', 0.35, 0.6],
  ['#f5b942', 0.6, Infinity],
];

function draw() {
  const { ctx, w, h } = sizeCanvas();
  ctx.clearRect(0, 0, w, h);
  const { from, step, values } = state.wave;
  const whole = state.whole.values;
  drawn = { n: whole.length, ...lastBar(), duration: state.duration };
  state.drawnDuration = state.duration;
  drawnEpisodes = episodesKey();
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
    const x1 = Math.max(x0 + EPISODE_MIN_PX, xOf(e.end));
    if (x1 < 0 || x0 > w) continue;
    ctx.fillStyle = i === current ? 'rgba(245,185,66,0.34)' : 'rgba(245,185,66,0.16)';
    ctx.fillRect(x0, 0, x1 - x0, h - AXIS);
    ctx.fillStyle = '#f5b942';
    ctx.fillRect(x0, 0, x1 - x0, 3);
  }

  let top = 0.05;
  if (values === whole) top = wholeTop();
  else for (const v of values) if (v > top) top = v;
  const barW = xOf(from + step) - xOf(from);
  const gap = barW > 3 ? 1 : 0;
  const bw = Math.max(1, barW - gap);
  // The bars in three colours, each colour's bars in one run: a change of
  // fill style costs more than the bar it paints.
  const s = shown();
  const k = s.to > s.from ? w / (s.to - s.from) : 0;
  for (const [colour, lo, hi] of BAR_COLOURS) {
    ctx.fillStyle = colour;
    for (let i = 0; i < values.length; i++) {
      const x = (from + i * step - s.from) * k;
      if (x + barW < 0 || x > w) continue;
      // Square root: quiet stretches stay visible, spikes still stand out.
      const v = Math.sqrt(values[i] / top);
      if (v <= lo || v > hi) continue;
      const bh = Math.max(1, v * amp);
      ctx.fillRect(x, mid - bh, bw, bh * 2);
    }
  }

  drawTicks(ctx, w, h);

  // Where the player is.
  if (state.playerShown) {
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

// ---- the data drawn ------------------------------------------------------------
// The whole session comes from the service module; a zoomed stretch is asked
// for at as many points as the canvas draws.

let stretchTimer = null;
let lastStretchAt = 0;
let stretchSeq = 0;

async function loadStretch() {
  const v = state.view;
  if (!v) return;
  const seq = ++stretchSeq;
  lastStretchAt = Date.now();
  const l = await fetchStretch(v.from, v.to, Math.max(1, Math.round(width())));
  if (seq !== stretchSeq || !state.view) return; // the view moved on meanwhile
  state.wave = { from: l.from, step: l.step, values: l.waveform };
  requestDraw();
}

function scheduleStretch(ms) {
  clearTimeout(stretchTimer);
  stretchTimer = setTimeout(() => loadStretch().catch(() => {}), ms);
}

function onView() {
  el.zoomReset.hidden = !state.view;
  if (!state.view) {
    stretchSeq++;
    state.wave = state.whole;
  } else {
    scheduleStretch(120);
  }
  requestDraw();
}

// New values arrive once a second; the whole session is drawn again only
// when that shows (a new bar, the last bar a pixel taller, the tallest bar
// moving the scale, or the time scale moving by a whole pixel), and at most
// once a second: on a long session most values change nothing on screen. A
// new episode is drawn at once (`episodes`). A new bar comes every
// 1/pointsLimit of the session, under a pixel of time scale: on a long
// session the scale is caught up with it, not drawn again on its own.
const LEVELS_DRAW_MS = 1000;
let drawn = { n: -1, top: -1, lastPx: -1, duration: -1 };
let levelsTimer = null;
let lastLevelsDraw = 0;

// The tallest bar, kept as values are appended: only the last group takes
// new values (peak pooling), and a new array means a fresh read.
let topOf = { values: null, n: 0, top: 0.05 };
function wholeTop() {
  const v = state.whole.values;
  let { top, n } = topOf.values === v && topOf.n <= v.length ? topOf : { top: 0.05, n: 1 };
  for (let i = Math.max(0, n - 1); i < v.length; i++) if (v[i] > top) top = v[i];
  topOf = { values: v, n: v.length, top };
  return top;
}

// The drawn height of the whole session's last bar, in pixels, and the
// scale it is drawn at (as draw() works them out).
function lastBar() {
  const v = state.whole.values;
  const top = wholeTop();
  const amp = ((el.wave.clientHeight || 0) - AXIS) / 2 - 1;
  if (!v.length) return { top, lastPx: -1 };
  const k = Math.sqrt(v[v.length - 1] / top);
  // Its colour too: the same height in another colour is a change.
  return { top, lastPx: Math.round(Math.max(1, k * amp)) * 4 + (k > 0.6 ? 2 : k > 0.35 ? 1 : 0) };
}

function wholeChanged() {
  const v = state.whole.values;
  if (v.length !== drawn.n) return true;
  const { top, lastPx } = lastBar();
  if (top !== drawn.top || lastPx !== drawn.lastPx) return true;
  const d = state.duration;
  return d <= 0 || (Math.abs(d - drawn.duration) / d) * width() >= 1;
}

// Where the episodes fall on screen, to half a pixel: a tick that only
// lengthens the episode under way by a fraction of a pixel draws nothing.
let drawnEpisodes = '';
function episodesKey() {
  const w = width();
  const parts = [state.currentEvent, w];
  for (const e of state.events) {
    const x0 = xOf(e.start);
    if (x0 > w) continue;
    const x1 = Math.max(x0 + EPISODE_MIN_PX, xOf(e.end));
    if (x1 < 0) continue;
    parts.push(Math.round(x0 * 2), Math.round(x1 * 2));
  }
  return parts.join(',');
}

function onEpisodes() {
  if (episodesKey() !== drawnEpisodes) requestDraw();
}

function drawLevels() {
  if (levelsTimer) return;
  levelsTimer = setTimeout(() => {
    levelsTimer = null;
    lastLevelsDraw = Date.now();
    requestDraw();
  }, Math.max(0, LEVELS_DRAW_MS - (Date.now() - lastLevelsDraw)));
}

let noPlay = null;
function onLevels() {
  if (noPlay !== !state.recording) {
    noPlay = !state.recording;
    el.wave.classList.toggle('no-play', noPlay);
  }
  if (!state.view) {
    state.wave = state.whole;
    if (wholeChanged()) drawLevels();
    return;
  } else if (state.view.live && state.view.to < state.duration) {
    // A zoomed view at the live end keeps following it, read at most once
    // a second.
    const len = state.view.to - state.view.from;
    state.view = { from: state.duration - len, to: state.duration, live: true };
    scheduleStretch(Math.max(120, 1000 - (Date.now() - lastStretchAt)));
  }
}

// ---- a click ------------------------------------------------------------------------

// The episode drawn under x, if any.
function episodeAt(x) {
  for (const e of state.events) {
    const x0 = xOf(e.start);
    const x1 = Math.max(x0 + EPISODE_MIN_PX, xOf(e.end));
    if (x >= x0 - 1 && x <= x1 + 1) return e;
  }
  return null;
}

// The loudest moment within SNAP_PX of x: first the loudest drawn point, then
// its loudest bucket when a point covers several.
async function loudestNear(x) {
  const { from, step, values } = state.wave;
  const bucket = state.bucketSeconds;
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
  if (step <= bucket + 1e-6) return t0;
  const fine = await fetchStretch(t0, t0 + step, Math.round(step / bucket));
  const w = fine.waveform;
  if (!w.length) return t0;
  let j = 0;
  for (let k = 1; k < w.length; k++) if (w[k] > w[j]) j = k;
  return fine.from + j * fine.step;
}

async function clickAt(x) {
  const e = episodeAt(x);
  if (e) {
    state.currentEvent = state.events.indexOf(e);
    emit('episodes');
    emit('play-at', Math.max(0, e.start - EPISODE_LEAD));
    return;
  }
  let t;
  try {
    t = await loudestNear(x);
  } catch (err) {
    t = tOf(x);
  }
  emit('play-at', t);
}

// ---- pointer, wheel and pinch ---------------------------------------------------

function localX(clientX) {
  const r = el.wave.getBoundingClientRect();
  return Math.min(Math.max(clientX - r.left, 0), r.width);
}

function renderHover() {
  if (state.hoverX === null) return;
  el.hover.textContent = fmtMoment(tOf(state.hoverX), true, timeBase());
  // Kept whole inside the band at both edges.
  const half = el.hover.offsetWidth / 2;
  el.hover.style.left = Math.min(Math.max(state.hoverX, half), width() - half) + 'px';
}

export function initWaveform() {
  on('levels', onLevels);
  on('view', onView);
  on('play', requestDraw);
  on('episodes', onEpisodes);
  on('timeform', () => {
    renderHover();
    requestDraw();
  });
  on('capture run', () => {
    state.view = null;
    state.wave = state.whole;
    onView();
  });
  on('reveal', (t) => {
    // Shows the moment t if it lies outside the stretch on screen.
    if (!state.view || (t >= state.view.from && t <= state.view.to)) return;
    const len = state.view.to - state.view.from;
    setView(t - len / 4, t - len / 4 + len);
  });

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
      setView(c - (c - gesture.from) * k, c + (gesture.to - c) * k, c);
    }
    if (e.pointerType === 'mouse' && state.duration > 0) {
      state.hoverX = localX(e.clientX);
      el.hover.hidden = false;
      renderHover();
      if (!gesture) requestDraw();
    }
  });

  const release = (e) => {
    if (!pointers.delete(e.pointerId)) return;
    const g = gesture;
    if (pointers.size === 0) gesture = null;
    if (e.type === 'pointerup' && g && g.kind === 'press') clickAt(localX(e.clientX));
  };
  el.wave.addEventListener('pointerup', release);
  el.wave.addEventListener('pointercancel', release);

  el.wave.addEventListener('pointerleave', () => {
    state.hoverX = null;
    el.hover.hidden = true;
    requestDraw();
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
      // The moment under the pointer stays under it.
      const t = tOf(localX(e.clientX));
      const k = Math.exp(Math.max(-1, Math.min(1, e.deltaY * 0.002)));
      setView(t - (t - s.from) * k, t + (s.to - t) * k, t);
    },
    { passive: false },
  );

  el.zoomReset.addEventListener('click', () => setView(0, Infinity));
  if (typeof ResizeObserver !== 'undefined') {
    new ResizeObserver(() => {
      waveWidth = 0;
      requestDraw();
    }).observe(el.wave);
  }
  window.addEventListener('resize', () => {
    waveWidth = 0;
    if (state.view) scheduleStretch(120);
    requestDraw();
  });
}
