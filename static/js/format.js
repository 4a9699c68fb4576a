// Times as people read them.
import { state } from './state.js';

export function fmtDuration(sec) {
  sec = Math.max(0, Math.floor(sec));
  const h = Math.floor(sec / 3600);
  const m = Math.floor((sec % 3600) / 60);
  const s = sec % 60;
  const mm = h ? String(m).padStart(2, '0') : String(m);
  return (h ? h + ':' : '') + mm + ':' + String(s).padStart(2, '0');
}

// A moment of the session as a wall-clock time while capturing (the
// session ends now), else as the time since it began.
export function fmtMoment(t, seconds) {
  if (state.status && state.status.capturing) {
    const at = new Date(Date.now() - (state.duration - t) * 1000);
    const parts = { hour: '2-digit', minute: '2-digit' };
    if (seconds) parts.second = '2-digit';
    return at.toLocaleTimeString([], parts);
  }
  return fmtDuration(t);
}
