// Times and loudness as people read them. Bottom layer: pure functions.

export function fmtDuration(sec) {
  sec = Math.max(0, Math.floor(sec));
  const h = Math.floor(sec / 3600);
  const m = Math.floor((sec % 3600) / 60);
  const s = sec % 60;
  const mm = h ? String(m).padStart(2, '0') : String(m);
  return (h ? h + ':' : '') + mm + ':' + String(s).padStart(2, '0');
}

// Made once: a formatter costs far more to make than to use, and the axis
// writes a dozen times at every redraw.
const CLOCK = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
const CLOCK_S = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });

export function fmtClock(unixSeconds, seconds) {
  return (seconds ? CLOCK_S : CLOCK).format(new Date(unixSeconds * 1000));
}

// A moment `t` of the session: a clock time when the session's start is
// known (`base`, seconds since the epoch), else the time since it began.
// Rounded down to whole seconds first, so the same moment always reads the
// same wherever it is shown.
export function fmtMoment(t, seconds, base) {
  if (base === null || base === undefined) return fmtDuration(t);
  return fmtClock(Math.floor(base + t), seconds);
}

export function lengthText(sec) {
  if (sec < 10) return sec.toFixed(1) + ' s';
  return sec < 60 ? Math.round(sec) + ' s' : fmtDuration(sec);
}

// How loud an episode was over the room's own quiet level: a word and a
// fill for a bar (0..1). Without a floor, against full scale.
export function loudness(peak, floor) {
  const p = Math.max(peak, 1e-6);
  if (floor > 0) {
    const over = 20 * Math.log10(p / floor);
    const word = over >= 36 ? 'extremely loud' : over >= 24 ? 'very loud' : over >= 12 ? 'loud' : 'noticeable';
    return { word, fill: Math.max(0.05, Math.min(1, over / 48)), over };
  }
  const db = 20 * Math.log10(p);
  const word = db >= -6 ? 'very loud' : db >= -20 ? 'loud' : 'noticeable';
  return { word, fill: Math.max(0.05, Math.min(1, 1 + db / 60)), over: null };
}
