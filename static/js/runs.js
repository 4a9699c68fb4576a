// Past runs: a picker of the runs in the archive. A past run shows its
// waveform, episodes and sound in place of the live session, its date and
// length in the header, and its photos as a strip under the waveform; the
// photo nearest the moment played fills the picture, and hovering the
// waveform previews another moment's photo without stopping the sound.
import { el, setText } from './dom.js';
import { fmtClock, fmtDuration } from './format.js';
import { checkTimeForm, emit, on, sessionTime, shown, state } from './state.js';
import { getJson, loadSource } from './service.js';

const THUMB_W = 43; // px, with a small gap to the next one

let photos = []; // { file, t }: t in seconds from the run's start, ascending
let current = null; // the photo on the picture
let hovering = false; // the pointer previews a moment: playback leaves the picture alone
let listKey = '';
let stripKey = '';

const runUrl = (name) => '/api/runs/' + encodeURIComponent(name);
const photoUrl = (p) => runUrl(state.run) + '/photos/' + encodeURIComponent(p.file);

function when(r) {
  return new Date(r.startedAt * 1000).toLocaleString([], {
    weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit',
  });
}

function label(r) {
  return when(r) + ' · ' + fmtDuration(r.duration) + (r.audio ? '' : ' · no sound');
}

function renderRuns() {
  if (document.activeElement === el.runSelect) return; // never rebuild an open list
  const past = state.runs.filter((r) => !r.current);
  const key = past.map((r) => `${r.name}:${r.duration}:${r.audio}`).join('|');
  if (key === listKey) return;
  listKey = key;
  const options = past.map((r) => new Option(label(r), r.name));
  el.runSelect.replaceChildren(new Option('Live', ''), ...options);
  el.runSelect.disabled = false;
  el.runSelect.value = state.run || '';
  // A run the budget removed meanwhile: back to the live session.
  if (state.run && el.runSelect.value !== state.run) show(null);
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
  setText(el.pictureAge, 'Photo at ' + fmtClock(state.runStart + p.t, false));
  renderStrip();
}

// Thumbnails at their moments along the stretch shown, thinned so none overlap.
function renderStrip() {
  // The live session has no strip: nothing to read from the layout each
  // second its waveform grows.
  if (!state.run || !photos.length) {
    stripKey = '';
    if (!el.strip.hidden) el.strip.hidden = true;
    if (el.strip.firstChild) el.strip.replaceChildren();
    return;
  }
  const s = shown();
  const w = el.strip.clientWidth || 1;
  const key = [state.run, photos.length, s.from, s.to, w, current && current.file].join('|');
  if (key === stripKey) return;
  stripKey = key;
  el.strip.hidden = false;
  if (s.to <= s.from) {
    el.strip.replaceChildren();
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
    img.alt = 'Photo at ' + fmtClock(state.runStart + p.t, true);
    img.className = p === current ? 'current' : '';
    img.style.left = Math.min(Math.max(0, x - THUMB_W / 2), w - THUMB_W) + 'px';
    img.addEventListener('click', () => {
      showPhoto(p);
      if (state.recording) emit('play-at', p.t);
    });
    imgs.push(img);
  }
  el.strip.replaceChildren(...imgs);
}

function renderHeader() {
  const r = state.run && state.runs.find((x) => x.name === state.run);
  document.body.classList.toggle('past-run', !!state.run);
  el.runInfo.hidden = !r;
  if (r) setText(el.runInfo, when(r) + ' · ' + fmtDuration(r.duration));
}

async function show(name) {
  const r = name ? state.runs.find((x) => x.name === name) : null;
  state.run = r ? name : null;
  state.view = null;
  state.whole = { from: 0, step: state.bucketSeconds, values: [] };
  state.wave = state.whole;
  state.events = [];
  state.currentEvent = -1;
  state.duration = 0;
  state.runParts = [];
  state.runStart = r ? r.startedAt : 0;
  photos = [];
  current = null;
  renderHeader();
  emit('run');
  checkTimeForm();
  if (state.run) {
    const run = state.run;
    try {
      const got = await getJson(runUrl(run) + '/photos');
      if (state.run !== run) return;
      photos = got.photos.map((p) => ({ file: p.file, t: p.at - state.runStart }));
    } catch (e) {
      photos = [];
    }
    const first = nearest(0);
    if (first) showPhoto(first);
    else {
      el.picture.hidden = true;
      el.pictureAge.hidden = true;
      el.message.hidden = false;
      setText(el.messageText, 'No photos in this run');
    }
  }
  renderStrip();
  await loadSource();
}

function momentAt(clientX) {
  const r = el.wave.getBoundingClientRect();
  const s = shown();
  return s.from + ((clientX - r.left) / (r.width || 1)) * (s.to - s.from);
}

export function initRuns() {
  on('runs', () => {
    renderRuns();
    renderHeader();
  });
  on('view levels', renderStrip);
  el.runSelect.addEventListener('change', () => {
    el.runSelect.blur();
    show(el.runSelect.value);
  });
  // The moment under the pointer, on the stretch shown.
  el.wave.addEventListener('pointermove', (e) => {
    if (!state.run || e.pointerType !== 'mouse') return;
    hovering = true;
    showPhoto(nearest(momentAt(e.clientX)));
  });
  el.wave.addEventListener('pointerleave', () => {
    hovering = false;
    if (state.run && state.playerShown) showPhoto(nearest(sessionTime()));
  });
  el.audio.addEventListener('timeupdate', () => {
    if (state.run && !el.audio.paused && !hovering) showPhoto(nearest(sessionTime()));
  });
  // A click on the waveform plays from there: its photo follows.
  el.wave.addEventListener('pointerup', () => {
    hovering = false;
  });
  window.addEventListener('resize', renderStrip);
}
