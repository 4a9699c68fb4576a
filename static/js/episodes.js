// The loud episodes the service found: a count, a list that plays any of
// them with one tap, and N / P for the next and previous one.
import { el, setText } from './dom.js';
import { fmtClock, fmtMoment, lengthText, loudness } from './format.js';
import { emit, on, sessionTime, source, state, timeBase } from './state.js';

function countText() {
  const n = state.events.length;
  const what = n === 0 ? 'No loud episodes' : n === 1 ? '1 loud episode' : n + ' loud episodes';
  if (state.run) return what + ' in this run';
  const base = timeBase();
  if (source.live() && base !== null) return what + ' since ' + fmtClock(base, false);
  return what + (state.duration > 0 ? ' in this session' : ' yet');
}

// The room's quiet level for episodes the service sends without one: the
// quiet end of the session's own waveform.
function guessedFloor() {
  const v = state.whole.values.filter((x) => x > 0);
  if (v.length < 10) return 0;
  v.sort((a, b) => a - b);
  return v[Math.floor(v.length * 0.2)];
}

let floorGuess = 0;

function fill(b, e, i) {
  const when = fmtMoment(e.start, true, timeBase());
  const len = lengthText(e.end - e.start);
  const loud = loudness(e.peak, e.floor > 0 ? e.floor : floorGuess);
  b.querySelector('.when').textContent = when;
  b.querySelector('.len').textContent = len;
  b.querySelector('.loud').textContent = loud.word;
  b.querySelector('.meter').style.setProperty('--fill', loud.fill.toFixed(3));
  b.setAttribute('aria-label', `Play the loud episode at ${when}, ${len}, ${loud.word}`);
  b.dataset.index = String(i);
  b.dataset.key = [e.start, e.end, e.peak, e.floor, when, loud.word].join(':');
}

function item(e, i) {
  const li = document.createElement('li');
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'episode';
  for (const [tag, cls] of [['span', 'when'], ['span', 'len'], ['i', 'meter'], ['span', 'loud']]) {
    const n = document.createElement(tag);
    n.className = cls;
    b.append(n);
  }
  fill(b, e, i);
  li.append(b);
  return li;
}

// The list changes in place: new episodes are added on top and the one
// under way is updated, so what the owner is about to tap never moves away
// under the finger (the browser's scroll anchoring keeps it in place).
const rows = []; // the buttons, by episode index

// The count's text, made again only when what it says changes (it is asked
// each second the session grows).
let countKey = '';
function renderCount() {
  const key = [state.events.length, state.run, timeBase(), source.live(), state.duration > 0].join('|');
  if (key !== countKey) {
    countKey = key;
    setText(el.episodesToggle, countText());
  }
  const empty = state.run ? 'No loud episodes in this run' : 'Nothing loud so far';
  if (el.episodeList.dataset.empty !== empty) el.episodeList.dataset.empty = empty;
}

// What each row shows, so that a tick which changes one episode (the one
// under way, mostly) touches that row only; a new time form touches all.
let rowForm = null;
let currentRow = null;
let dirty = false; // changes that came while the page was hidden

function sameRow(b, e) {
  const r = b.shown;
  return r && r.start === e.start && r.end === e.end && r.peak === e.peak && r.floor === e.floor;
}

// The episode under way grows with each loud moment the stream tells of,
// several times a second: its row is written again at most this often. A
// new episode, another form or the owner's pick shows at once.
const GROWING_MS = 1000;
let growTimer = null;
let lastRender = 0;
let pendingFrom = Infinity; // the first row a deferred change touches

// `change.from`: the episodes before it are as drawn (the stream says so).
function renderEpisodes(change) {
  if (document.hidden) {
    dirty = true; // drawn once the page is seen again
    return;
  }
  const told = change && typeof change.from === 'number';
  if (told && state.events.length === rows.length && rows.length && change.from > 0) {
    // Only rows already shown changed: at most once each GROWING_MS.
    pendingFrom = Math.min(pendingFrom, change.from);
    const wait = GROWING_MS - (Date.now() - lastRender);
    if (wait > 0) {
      if (!growTimer) {
        growTimer = setTimeout(() => {
          growTimer = null;
          renderEpisodes({ from: pendingFrom });
        }, wait);
      }
      return;
    }
  }
  clearTimeout(growTimer);
  growTimer = null;
  if (told) change = { from: Math.min(pendingFrom, change.from) };
  pendingFrom = Infinity;
  lastRender = Date.now();
  dirty = false;
  renderCount();
  const events = state.events;
  if (!events.some((e) => e.floor > 0)) floorGuess = guessedFloor();
  if (rows.length > events.length || (rows.length && Number(rows[0].dataset.start) !== events[0].start)) {
    el.episodeList.replaceChildren(); // a new capture, or another run
    rows.length = 0;
    currentRow = null;
  }
  const base = timeBase();
  const form = String(base) + ':' + floorGuess;
  const all = form !== rowForm;
  rowForm = form;
  const from = !all && change && change.from > 0 ? Math.min(change.from, rows.length) : 0;
  for (let i = from; i < rows.length; i++) {
    const e = events[i];
    if (all || !sameRow(rows[i], e)) {
      fill(rows[i], e, i);
      rows[i].shown = { start: e.start, end: e.end, peak: e.peak, floor: e.floor };
    }
  }
  for (let i = rows.length; i < events.length; i++) {
    const li = item(events[i], i);
    const e = events[i];
    li.firstChild.dataset.start = String(e.start);
    li.firstChild.shown = { start: e.start, end: e.end, peak: e.peak, floor: e.floor };
    el.episodeList.prepend(li);
    rows.push(li.firstChild);
  }
  const cur = rows[state.currentEvent] || null;
  if (cur !== currentRow) {
    if (currentRow) currentRow.classList.remove('current');
    if (cur) cur.classList.add('current');
    currentRow = cur;
  }
}

// On a phone the list is a sheet over the lower part of the screen: it
// stops short of the picture above it.
const phone = window.matchMedia('(max-width: 560px)');
function fitSheet() {
  if (el.episodes.hidden || !phone.matches) {
    el.episodes.style.maxHeight = '';
    return;
  }
  const bottom = el.episodes.getBoundingClientRect().bottom;
  const pic = el.picture.hidden ? el.message : el.picture;
  const below = pic.getBoundingClientRect().bottom;
  el.episodes.style.maxHeight = Math.max(120, bottom - below - 4) + 'px';
}

function playEpisode(i) {
  const e = state.events[i];
  if (!e) return;
  state.currentEvent = i;
  emit('reveal', e.start);
  emit('episodes');
  emit('play-at', e.start);
}

// Next or previous from where the player is (or from the episode picked last).
function step(dir) {
  const n = state.events.length;
  if (!n) return;
  const now = state.playerShown ? sessionTime() : null;
  let i;
  if (now === null) {
    i = state.currentEvent >= 0 ? state.currentEvent + dir : dir > 0 ? 0 : n - 1;
  } else if (dir > 0) {
    i = state.events.findIndex((e) => e.start > now + 0.3);
  } else {
    // Within an episode's first seconds "previous" means the one before it.
    i = -1;
    for (let k = n - 1; k >= 0; k--) {
      if (state.events[k].start < now - 1.5) {
        i = k;
        break;
      }
    }
  }
  if (i >= 0 && i < n) playEpisode(i);
}

export function initEpisodes() {
  state.currentEvent = -1;
  on('episodes timeform run', renderEpisodes);
  on('status levels', () => {
    if (!document.hidden) renderCount();
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && dirty) renderEpisodes();
  });
  el.episodeList.addEventListener('click', (e) => {
    const b = e.target.closest('button.episode');
    if (b) playEpisode(Number(b.dataset.index));
  });
  el.episodesToggle.addEventListener('click', () => {
    const open = el.episodes.hidden;
    el.episodes.hidden = !open;
    el.episodesToggle.setAttribute('aria-expanded', String(open));
    fitSheet();
  });
  window.addEventListener('resize', fitSheet);
  el.picture.addEventListener('load', fitSheet);
  // Open from the start where there is room for it.
  if (window.matchMedia('(min-width: 700px)').matches) {
    el.episodes.hidden = false;
    el.episodesToggle.setAttribute('aria-expanded', 'true');
  }
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const tag = e.target && e.target.tagName;
    if (tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA') return;
    if (e.key === 'n' || e.key === 'N') step(1);
    else if (e.key === 'p' || e.key === 'P') step(-1);
    else return;
    e.preventDefault();
  });
}
