// The status line and the capture button.
import { el, state } from './state.js';
import { getJson, postJson } from './service.js';
import { renderCamera } from './camera.js';
import { refreshLevels } from './waveform.js';

function chip(node, text, kind) {
  node.className = 'chip' + (kind ? ' ' + kind : '');
  node.querySelector('span:last-child').textContent = text;
}

export function setOffline(off) {
  if (state.offline === off) return;
  state.offline = off;
  renderCamera();
}

export function renderStatus() {
  const s = state.status;
  if (!s) return;
  el.label.textContent = s.label;
  document.title = s.label === 'Barkline' ? 'Barkline' : s.label + ' — Barkline';
  chip(el.chipCapture, s.capturing ? 'Capturing' : 'Stopped', s.capturing ? 'ok' : 'bad');
  if (!s.tunnelEnabled) chip(el.chipLink, 'Local only', '');
  else if (s.tunnelConnected) chip(el.chipLink, 'Online', 'ok');
  else if (s.capturing) chip(el.chipLink, 'Connecting…', 'warn');
  else chip(el.chipLink, 'Offline', '');
  chip(el.chipRecording, s.recording ? 'Recording on' : 'Recording off', s.recording ? 'ok' : '');
  el.chipShare.hidden = !s.shareCode;
  if (s.shareCode) chip(el.chipShare, 'Share code ' + s.shareCode, '');
  if (!state.busy) {
    el.toggle.disabled = false;
    el.toggle.textContent = s.capturing ? 'Stop capture' : 'Start capture';
    el.toggle.className = s.capturing ? 'stop' : 'start';
  }
  renderCamera();
}

export async function refreshStatus() {
  try {
    state.status = await getJson('/api/status');
    setOffline(false);
    renderStatus();
  } catch (e) {
    setOffline(true);
    throw e;
  }
}

export function initStatus() {
  el.toggle.addEventListener('click', async () => {
    if (!state.status || state.busy) return;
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
