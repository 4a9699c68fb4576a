// Past runs: a picker of the runs in the archive. A past run shows its
// waveform, episodes and sound in place of the live session, and its photos
// as a strip under the waveform; the photo nearest the moment hovered or
// played fills the picture.
import { $, el, state } from './state.js';
import { every, getJson } from './service.js';
import { fmtDuration } from './format.js';
import { refreshLevels, shown } from './waveform.js';
import { refreshEvents, renderEpisodes } from './episodes.js';
import { forgetRecording, playerShown, playFrom, sessionTime } from './player.js';
import { renderCamera } from './camera.js';

const select = $('run-select');
const strip = $('photo-strip');
const THUMB_W = 43; // px, with a small gap to the next one

let photos = []; // { file, t }: t in seconds from the run's start, ascending
let current = null; // the photo on the picture
let listKey = '';
let stripKey = '';

const runUrl = (name) => '/api/runs/' + encodeURIComponent(name);
const photoUrl = (p) => runUrl(state.run) + '/photos/' + encodeURIComponent(p.file);

function label(r) {
  const when = new Date(r.startedAt * 1000).toLocaleString([], {
    weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit',
  });
  return when + ' · ' + fmtDuration(r.duration) + (r.audio ? '' : ' · no sound');
}

async function refreshRuns() {
  if (document.activeElement === select) return; // never rebuild an open list
  const { runs } = await getJson('/api/runs');
  const past = runs.filter((r) => !r.current);
  const key = past.map((r) => `${r.name}:${r.duration}:${r.audio}`).join('|');
  if (key === listKey) return;
  listKey = key;
  const options = past.map((r) => {
    const o = new Option(label(r), r.name);
    o.dataset.start = String(r.startedAt);
    return o;
  });
  select.replaceChildren(new Option('Live', ''), ...options);
  select.disabled = false;
  select.value = state.run || '';
  // A run the budget removed meanwhile: back to the live session.
  if (state.run && select.value !== state.run) await show(null);
}

// The photo nearest the moment t.
function nearest(t) {
  if (!photos.length) return null;
  let lo = 0;
  let hi = photos.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (photos[mid].t < t) lo = mid + 1;
    else hi = mid;
  }
  if (lo > 0 && t - photos[lo - 1].t < photos[lo].t - t) lo--;
  return photos[lo];
}

function showPhoto(p) {
  if (!state.run || !p || p === current) return;
  current = p;
  el.picture.src = photoUrl(p);
  el.picture.hidden = false;
  el.picture.classList.remove('stale');
  el.message.hidden = true;
  el.pictureAge.hidden = false;
  el.pictureAge.textContent =
    'Photo at ' + new Date((state.runStart + p.t) * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  renderStrip();
}

// Thumbnails at their moments along the stretch shown, thinned so none overlap.
function renderStrip() {
  const s = shown();
  const w = strip.clientWidth || 1;
  const key = [state.run, photos.length, s.from, s.to, w, current && current.file].join('|');
  if (key === stripKey) return;
  stripKey = key;
  strip.hidden = !state.run || !photos.length;
  if (strip.hidden || s.to <= s.from) {
    strip.replaceChildren();
    return;
  }
  const imgs = [];
  let lastX = -Infinity;
  for (const p of photos) {
    if (p.t < s.from || p.t > s.to) continue;
    const x = ((p.t - s.from) / (s.to - s.from)) * w;
    if (x - lastX < THUMB_W + 3 && p !== current) continue;
    lastX = x;
    const img = document.createElement('img');
    img.loading = 'lazy';
    img.src = photoUrl(p);
    img.alt = 'Photo at ' + fmtDuration(p.t);
    img.className = p === current ? 'current' : '';
    img.style.left = Math.min(Math.max(0, x - THUMB_W / 2), w - THUMB_W) + 'px';
    img.addEventListener('click', () => {
      showPhoto(p);
      if (state.recording) playFrom(p.t);
    });
    imgs.push(img);
  }
  strip.replaceChildren(...imgs);
}

async function show(name) {
  state.run = name || null;
  forgetRecording();
  state.view = null;
  el.zoomReset.hidden = true;
  state.wave = { from: 0, step: 0.2, values: [] };
  state.events = [];
  state.currentEvent = -1;
  state.duration = 0;
  state.runParts = [];
  photos = [];
  current = null;
  document.body.classList.toggle('past-run', !!state.run);
  if (state.run) {
    const opt = select.selectedOptions[0];
    state.runStart = Number(opt && opt.dataset.start) || 0;
    try {
      const r = await getJson(runUrl(state.run) + '/photos');
      photos = r.photos.map((p) => ({ file: p.file, t: p.at - state.runStart }));
    } catch (e) {
      photos = [];
    }
    const first = nearest(0);
    if (first) showPhoto(first);
    else {
      el.picture.hidden = true;
      el.pictureAge.hidden = true;
      el.message.hidden = false;
      el.messageText.textContent = 'No photos in this run';
    }
  } else {
    if (state.pictureUrl) el.picture.src = state.pictureUrl;
    else el.picture.hidden = true;
  }
  renderStrip();
  renderEpisodes();
  await Promise.allSettled([refreshLevels(), refreshEvents()]);
  renderCamera();
}

export function initRuns() {
  select.addEventListener('change', () => {
    select.blur();
    show(select.value);
  });
  // The moment under the pointer, on the stretch shown.
  el.wave.addEventListener('pointermove', (e) => {
    if (!state.run || e.pointerType !== 'mouse') return;
    const r = el.wave.getBoundingClientRect();
    const s = shown();
    const t = s.from + ((e.clientX - r.left) / (r.width || 1)) * (s.to - s.from);
    showPhoto(nearest(t));
  });
  el.wave.addEventListener('pointerleave', () => {
    if (state.run && playerShown()) showPhoto(nearest(sessionTime()));
  });
  el.audio.addEventListener('timeupdate', () => {
    if (state.run && !el.audio.paused) showPhoto(nearest(sessionTime()));
  });
  window.addEventListener('resize', renderStrip);
  // The strip follows zoom and pan of the waveform.
  every(() => 250, async () => renderStrip());
  every(() => 10000, refreshRuns);
}
