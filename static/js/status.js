// The status line, the capture button and the standing notice: every state
// the service is in, in words.
import { el, setClass, setText } from './dom.js';
import { setStandingNotice } from './notice.js';
import { emit, on, state } from './state.js';
import { postJson, refreshStatus, reloadLevels } from './service.js';

function chip(node, text, kind) {
  setClass(node, 'chip' + (kind ? ' ' + kind : ''));
  setText(node.querySelector('span:last-child'), text);
}

function standingNotice() {
  const s = state.status;
  if (state.offline || !s || state.run) return null;
  if (!s.capturing && s.startError) return 'Capture could not start: ' + s.startError;
  if (s.capturing && s.startError) return 'No sound is being captured: ' + s.startError;
  if (s.capturing && s.recordingPaused) return s.recordingPaused + ' — the waveform goes on';
  if (s.micSilent) return `No sound is arriving from the microphone “${s.device}” — is it connected?`;
  return null;
}

function renderStatus() {
  const s = state.status;
  setStandingNotice(standingNotice());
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
  if (rec && s.recordingPaused) chip(el.chipRecording, 'Recording paused', 'warn');
  else chip(el.chipRecording, rec ? 'Recording on' : 'Recording off', rec ? 'ok' : '');
  el.chipShare.hidden = !s.shareCode;
  if (s.shareCode) chip(el.chipShare, 'Share code ' + s.shareCode, '');
  if (!state.busy) {
    el.toggle.disabled = false;
    setText(el.toggle, s.capturing ? 'Stop capture' : 'Start capture');
    setClass(el.toggle, s.capturing ? 'stop' : 'start');
  }
}

export function initStatus() {
  on('status offline run', renderStatus);
  el.toggle.addEventListener('click', async () => {
    if (!state.status || state.busy || state.offline || state.run) return;
    const stopping = state.status.capturing;
    state.busy = true;
    el.toggle.disabled = true;
    el.toggle.textContent = stopping ? 'Stopping…' : 'Starting…';
    try {
      const r = await postJson('/api/capture', { action: stopping ? 'stop' : 'start' });
      state.status.capturing = r.capturing;
    } catch (e) {
      // The status that follows shows what happened.
    }
    state.busy = false;
    await Promise.allSettled([refreshStatus(), reloadLevels()]);
    emit('status');
  });
}
