// Playing the recording from any moment of the session, across the files of
// a recording that went on past the size limit. Others ask for it with
// `play-at`; the player tells where it is with `play`.
import { el, setText } from './dom.js';
import { fmtDuration, fmtMoment } from './format.js';
import { showNotice } from './notice.js';
import { emit, on, sessionTime, source, state, timeBase } from './state.js';
import { fresh } from './service.js';

export { sessionTime };

function forgetRecording() {
  const a = el.audio;
  a.pause();
  a.removeAttribute('src');
  a.load();
  state.srcDuration = -1;
  state.srcPart = 0;
  state.partStart = 0;
  state.playerShown = false;
  el.player.hidden = true;
  emit('play');
}

// The part holding the moment t: { k, start, last }; k is 0 while the
// service names no parts (one file, served as is).
function partAt(t) {
  const parts = source.parts();
  if (!parts.length) return { k: 0, start: 0, last: true };
  let k = 1;
  while (k < parts.length && parts[k].start <= t) k++;
  return { k, start: parts[k - 1].start, last: k === parts.length };
}

// Where the player is, in the form of every other time on the page: the
// clock time played, or the time since the start out of the whole.
function playTimeText(t) {
  const base = timeBase();
  if (base !== null) return fmtMoment(t, true, base);
  return fmtDuration(t) + ' / ' + fmtDuration(state.duration);
}

function updatePlayTime() {
  if (el.player.hidden || !el.audio.src) return;
  setText(el.playTime, playTimeText(sessionTime()));
}

function playFrom(t) {
  if (!state.recording) {
    el.player.hidden = true;
    state.playerShown = false;
    showNotice('Recording is off — there is no sound to play', 4000);
    return;
  }
  t = Math.max(0, Math.min(t, state.duration));
  state.playFromAt = t;
  const a = el.audio;
  const p = partAt(t);
  // A fresh source for another part, or when the part being recorded has
  // grown, so its newest seconds are playable.
  if (!a.src || p.k !== state.srcPart || (p.last && state.duration > state.srcDuration + 1)) {
    a.src = fresh(source.audio(p.k));
    state.srcDuration = state.duration;
    state.srcPart = p.k;
  }
  state.partStart = p.start;
  state.playerShown = true;
  el.player.hidden = false;
  setText(el.playTime, playTimeText(t));
  const go = () => {
    const end = Number.isFinite(a.duration) ? a.duration : t - p.start;
    a.currentTime = Math.max(0, Math.min(t - p.start, end));
    a.play().catch(() => showNotice('Cannot play the recording', 4000));
  };
  if (a.readyState >= 1) go();
  else {
    a.addEventListener('loadedmetadata', go, { once: true });
    a.load();
  }
  emit('play');
}

export function initPlayer() {
  on('play-at', playFrom);
  on('capture run', forgetRecording);
  on('levels timeform', updatePlayTime);

  el.playToggle.addEventListener('click', () => {
    const a = el.audio;
    if (a.paused) a.play().catch(() => {});
    else a.pause();
  });

  const syncPlayer = () => {
    const a = el.audio;
    setText(el.playToggle, a.paused ? '▶' : '❚❚');
    el.playToggle.setAttribute('aria-label', a.paused ? 'Play' : 'Pause');
    updatePlayTime();
    emit('play');
  };
  for (const ev of ['play', 'pause', 'timeupdate', 'seeked']) el.audio.addEventListener(ev, syncPlayer);

  // The part ran out: go on with the next one, or with what has been
  // recorded since the source was set.
  el.audio.addEventListener('ended', () => {
    const parts = source.parts();
    const k = state.srcPart; // 1-based: parts[k] is the next one
    if (k && k < parts.length) {
      playFrom(parts[k].start);
    } else if (source.live() && state.duration > state.srcDuration + 1) {
      playFrom(sessionTime());
    }
  });

  el.audio.addEventListener('error', () => {
    if (el.audio.src) showNotice('Cannot play the recording', 4000);
  });

  // A smooth playhead, only while something plays.
  const follow = () => {
    if (el.audio.paused) return;
    emit('play');
    requestAnimationFrame(follow);
  };
  el.audio.addEventListener('play', () => requestAnimationFrame(follow));

  document.addEventListener('keydown', (e) => {
    if (e.code === 'Space' && !el.player.hidden && e.target === document.body) {
      e.preventDefault();
      el.playToggle.click();
    }
  });
}
