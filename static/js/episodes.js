// The loud episodes the service found: a count since the capture started, a
// list that plays any of them with one tap, and N / P for the next and
// previous one.
import { el, state } from './state.js';
import { getText } from './service.js';
import { fmtDuration, fmtMoment } from './format.js';
import { draw, reveal } from './waveform.js';
import { playFrom, sessionTime, playerShown } from './player.js';

function lengthText(sec) {
  if (sec < 10) return sec.toFixed(1) + ' s';
  return sec < 60 ? Math.round(sec) + ' s' : fmtDuration(sec);
}

// Loudness in decibels below full scale, the way sound meters show it.
function loudnessText(peak) {
  const db = 20 * Math.log10(Math.max(peak, 1e-6));
  return (db < 0 ? '−' : '') + Math.abs(Math.round(db)) + ' dB';
}

function countText() {
  const n = state.events.length;
  const what = n === 0 ? 'No loud episodes' : n === 1 ? '1 loud episode' : n + ' loud episodes';
  const s = state.status;
  if (s && s.capturing) {
    const begin = new Date(Date.now() - state.duration * 1000);
    return what + ' since ' + begin.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }
  return what + (state.duration > 0 ? ' in this session' : ' yet');
}

function fill(b, e, i) {
  const when = fmtMoment(e.start, true);
  const len = lengthText(e.end - e.start);
  const loud = loudnessText(e.peak);
  b.querySelector('.when').textContent = when;
  b.querySelector('.len').textContent = len;
  b.querySelector('.loud').textContent = loud;
  // −60 dB shows empty, 0 dB full.
  b.querySelector('.meter').style.setProperty('--fill',
    Math.max(0.05, Math.min(1, 1 + Math.log10(Math.max(e.peak, 1e-6)) / 3)));
  b.setAttribute('aria-label', `Play the loud episode at ${when}, ${len}, ${loud}`);
  b.dataset.index = String(i);
  b.dataset.key = e.start + ':' + e.end + ':' + e.peak;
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

export function renderCount() {
  const text = countText();
  if (el.episodesToggle.textContent !== text) el.episodesToggle.textContent = text;
}

export function renderEpisodes() {
  renderCount();
  const events = state.events;
  if (rows.length > events.length ||
      (rows.length && rows[0].dataset.key.split(':')[0] !== String(events[0].start))) {
    el.episodeList.replaceChildren(); // a new capture
    rows.length = 0;
  }
  for (let i = 0; i < rows.length; i++) {
    const e = events[i];
    if (rows[i].dataset.key !== e.start + ':' + e.end + ':' + e.peak) fill(rows[i], e, i);
  }
  for (let i = rows.length; i < events.length; i++) {
    const li = item(events[i], i);
    el.episodeList.prepend(li);
    rows.push(li.firstChild);
  }
  rows.forEach((b, i) => b.classList.toggle('current', i === state.currentEvent));
}

let lastText = '';
export async function refreshEvents() {
  // Nothing to do while nothing changed (an idle session, mostly).
  const text = await getText('/api/events');
  if (text === lastText) return;
  lastText = text;
  state.events = JSON.parse(text).events;
  if (state.currentEvent >= state.events.length) state.currentEvent = -1;
  renderEpisodes();
  draw();
}

export function playEpisode(i) {
  const e = state.events[i];
  if (!e) return;
  state.currentEvent = i;
  reveal(e.start);
  renderEpisodes();
  playFrom(e.start);
}

// Next or previous from where the player is (or from the episode picked last).
function step(dir) {
  const n = state.events.length;
  if (!n) return;
  const now = playerShown() ? sessionTime() : null;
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
  el.episodeList.addEventListener('click', (e) => {
    const b = e.target.closest('button.episode');
    if (b) playEpisode(Number(b.dataset.index));
  });
  el.episodesToggle.addEventListener('click', () => {
    const open = el.episodes.hidden;
    el.episodes.hidden = !open;
    el.episodesToggle.setAttribute('aria-expanded', String(open));
  });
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
