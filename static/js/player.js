// Playing the recording from any moment of the session.
import { el, state } from './state.js';
import { fresh } from './service.js';
import { fmtDuration } from './format.js';
import { draw } from './waveform.js';

// The player belonged to the previous capture's recording.
export function forgetRecording() {
  const a = el.audio;
  a.pause();
  a.removeAttribute('src');
  a.load();
  state.srcDuration = -1;
  el.player.hidden = true;
}

function showPlayer(text) {
  el.player.hidden = false;
  if (text) el.playTime.textContent = text;
}

export function playFrom(t) {
  if (!state.recording) {
    showPlayer('Recording is off');
    return;
  }
  const a = el.audio;
  // A fresh source when the recording has grown, so the new part is playable.
  if (!a.src || state.duration > state.srcDuration + 1) {
    a.src = fresh('/session.wav');
    state.srcDuration = state.duration;
  }
  showPlayer(fmtDuration(t));
  const go = () => {
    const end = Number.isFinite(a.duration) ? a.duration : t;
    a.currentTime = Math.max(0, Math.min(t, end));
    a.play().catch(() => showPlayer('Cannot play the recording'));
  };
  if (a.readyState >= 1) go();
  else {
    a.addEventListener('loadedmetadata', go, { once: true });
    a.load();
  }
}

export function initPlayer() {
  el.playToggle.addEventListener('click', () => {
    const a = el.audio;
    if (a.paused) a.play().catch(() => {});
    else a.pause();
  });

  const syncPlayer = () => {
    const a = el.audio;
    el.playToggle.textContent = a.paused ? '▶' : '❚❚';
    el.playToggle.setAttribute('aria-label', a.paused ? 'Play' : 'Pause');
    el.playTime.textContent = fmtDuration(a.currentTime) + ' / ' + fmtDuration(state.duration);
    draw();
  };
  for (const ev of ['play', 'pause', 'timeupdate', 'seeked']) el.audio.addEventListener(ev, syncPlayer);

  // The recording ran out while capture goes on: continue with what is new.
  el.audio.addEventListener('ended', () => {
    if (state.status && state.status.capturing && state.duration > state.srcDuration + 1) {
      playFrom(el.audio.currentTime);
    }
  });

  el.audio.addEventListener('error', () => {
    if (el.audio.src) showPlayer('Cannot play the recording');
  });

  // A smooth playhead while playing.
  const follow = () => {
    if (!el.audio.paused) draw();
    requestAnimationFrame(follow);
  };
  requestAnimationFrame(follow);

  document.addEventListener('keydown', (e) => {
    if (e.code === 'Space' && !el.player.hidden && e.target === document.body) {
      e.preventDefault();
      el.playToggle.click();
    }
  });
}
