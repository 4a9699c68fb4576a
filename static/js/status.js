// The status line, the capture button and the notice over the waveform:
// every state the service is in, in words.
import { el, setClass, setText, state } from './state.js';
import { getJson, postJson } from './service.js';
import { renderCamera, refreshCameras } from './camera.js';
import { refreshLevels } from './waveform.js';
import { renderCount } from './episodes.js';

function chip(node, text, kind) {
  setClass(node, 'chip' + (kind ? ' ' + kind : ''));
  setText(node.querySelector('span:last-child'), text);
}

// A passing message (a click that cannot play, say) wins over the standing
// one for a few seconds.
let passing = null;
let passingTimer = null;

export function showNotice(text, ms) {
  passing = text;
  clearTimeout(passingTimer);
  passingTimer = setTimeout(() => {
    passing = null;
    renderNotice();
  }, ms);
  renderNotice();
}

function standingNotice() {
  const s = state.status;
  if (state.offline || !s) return null;
  if (!s.capturing && s.startError) return 'Capture could not start: ' + s.startError;
  if (s.capturing && s.startError) return 'No sound is being captured: ' + s.startError;
  if (s.micSilent) return `No sound is arriving from the microphone “${s.device}” — is it connected?`;
  return null;
}

function renderNotice() {
  const text = passing || standingNotice();
  el.notice.hidden = !text;
  if (text) setText(el.notice, text);
}

export function setOffline(off) {
  if (state.offline === off) return;
  state.offline = off;
  renderStatus();
}

export function renderStatus() {
  const s = state.status;
  if (state.offline) {
    // Nothing is known while the service cannot be reached: say so, and
    // offer no button that cannot work.
    chip(el.chipCapture, 'Unreachable', 'bad');
    chip(el.chipLink, '—', '');
    chip(el.chipRecording, '—', '');
    if (!state.busy) {
      el.toggle.disabled = true;
      setText(el.toggle, 'Offline…');
      setClass(el.toggle, '');
    }
    renderNotice();
    renderCamera();
    return;
  }
  if (!s) return;
  setText(el.label, s.label);
  const title = s.label === 'Barkline' ? 'Barkline' : s.label + ' — Barkline';
  if (document.title !== title) document.title = title;
  chip(el.chipCapture, s.capturing ? 'Capturing' : 'Stopped', s.capturing ? 'ok' : 'bad');
  if (!s.tunnelEnabled) chip(el.chipLink, 'Local only', '');
  else if (s.tunnelConnected) chip(el.chipLink, 'Online', 'ok');
  else if (s.capturing) chip(el.chipLink, 'Connecting…', 'warn');
  else chip(el.chipLink, 'Offline', '');
  // Recording happens only while capturing.
  const rec = s.recording && s.capturing;
  chip(el.chipRecording, rec ? 'Recording on' : 'Recording off', rec ? 'ok' : '');
  el.chipShare.hidden = !s.shareCode;
  if (s.shareCode) chip(el.chipShare, 'Share code ' + s.shareCode, '');
  if (!state.busy) {
    el.toggle.disabled = false;
    setText(el.toggle, s.capturing ? 'Stop capture' : 'Start capture');
    setClass(el.toggle, s.capturing ? 'stop' : 'start');
  }
  renderNotice();
  renderCamera();
  renderCount();
}

let lastCamera = null;
export async function refreshStatus() {
  try {
    state.status = await getJson('/api/status');
    setOffline(false);
    renderStatus();
  } catch (e) {
    setOffline(true);
    throw e;
  }
  // The picker follows the camera actually in use at once.
  const cam = state.status.cameraName + '|' + state.status.capturing;
  if (lastCamera !== null && cam !== lastCamera) refreshCameras().catch(() => {});
  lastCamera = cam;
}

export function initStatus() {
  el.toggle.addEventListener('click', async () => {
    if (!state.status || state.busy || state.offline) return;
    const stopping = state.status.capturing;
    state.busy = true;
    el.toggle.disabled = true;
    el.toggle.textContent = stopping ? 'Stopping…' : 'Starting…';
    try {
      const r = await postJson('/api/capture', { action: stopping ? 'stop' : 'start' });
      state.status.capturing = r.capturing;
    } catch (e) {
      // The next status poll shows what happened.
    }
    state.busy = false;
    await Promise.allSettled([refreshStatus(), refreshLevels()]);
    renderStatus();
  });
}
