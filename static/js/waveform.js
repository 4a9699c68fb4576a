// The waveform of the whole session along the bottom edge.
import { el, state } from './state.js';
import { getJson } from './service.js';
import { fmtMoment } from './format.js';
import { forgetRecording, playFrom } from './player.js';

const AXIS = 16; // px for the time labels under the bars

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

export function draw() {
  const { ctx, w, h } = sizeCanvas();
  ctx.clearRect(0, 0, w, h);
  const data = state.waveform;
  const n = data.length;
  el.hint.hidden = n > 0;
  if (!n || state.duration <= 0) return;

  const mid = (h - AXIS) / 2;
  const amp = mid - 1;
  let top = 0.05;
  for (const v of data) if (v > top) top = v;
  const step = w / n;
  const gap = step > 3 ? 1 : 0;
  for (let i = 0; i < n; i++) {
    // Square root: quiet stretches stay visible, spikes still stand out.
    const v = Math.sqrt(data[i] / top);
    const bh = Math.max(1, v * amp);
    ctx.fillStyle = v > 0.6 ? '#f5b942' : v > 0.35 ? '#d8c894' : '#7f98b8';
    ctx.fillRect(i * step, mid - bh, Math.max(1, step - gap), bh * 2);
  }

  // Time labels along the bottom.
  const steps = [10, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200];
  const every = steps.find((s) => (state.duration / s) * 90 <= w) || 86400;
  ctx.fillStyle = '#a3a9b5';
  ctx.font = '11px system-ui, sans-serif';
  ctx.textBaseline = 'bottom';
  for (let t = every; t < state.duration; t += every) {
    const x = (t / state.duration) * w;
    ctx.fillRect(x, h - AXIS, 1, 4);
    ctx.textAlign = 'center';
    if (x > 30 && x < w - 30) ctx.fillText(fmtMoment(t, every < 60), x, h);
  }

  // Where the player is.
  const a = el.audio;
  if (!el.player.hidden) {
    const x = Math.min(w, (a.currentTime / state.duration) * w);
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(x - 1, 0, 2, h - AXIS);
    ctx.beginPath();
    ctx.moveTo(x - 5, 0);
    ctx.lineTo(x + 5, 0);
    ctx.lineTo(x, 6);
    ctx.fill();
  }
  if (state.hoverX !== null) {
    ctx.fillStyle = 'rgba(255,255,255,0.35)';
    ctx.fillRect(state.hoverX, 0, 1, h - AXIS);
  }
}

export async function refreshLevels() {
  const l = await getJson('/api/levels');
  if (l.duration + 0.5 < state.duration) forgetRecording(); // a new capture began
  state.waveform = l.waveform;
  state.duration = l.duration;
  state.recording = l.recording;
  state.cameraFps = l.cameraFps > 0 ? l.cameraFps : 1;
  state.cameraTs = l.cameraTs;
  draw();
}

function timeAt(clientX) {
  const r = el.wave.getBoundingClientRect();
  const x = Math.min(Math.max(clientX - r.left, 0), r.width);
  return { x, t: r.width ? (x / r.width) * state.duration : 0 };
}

export function initWaveform() {
  el.wave.addEventListener('click', (e) => {
    if (state.duration <= 0) return;
    playFrom(timeAt(e.clientX).t);
  });

  el.wave.addEventListener('pointermove', (e) => {
    if (e.pointerType !== 'mouse' || state.duration <= 0) return;
    const { x, t } = timeAt(e.clientX);
    state.hoverX = x;
    el.hover.hidden = false;
    el.hover.style.left = x + 'px';
    el.hover.textContent = fmtMoment(t, true);
    draw();
  });

  el.wave.addEventListener('pointerleave', () => {
    state.hoverX = null;
    el.hover.hidden = true;
    draw();
  });

  window.addEventListener('resize', draw);
}
