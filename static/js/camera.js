// The camera: the latest picture and the camera picker.
import { el, setText } from './dom.js';
import { on, state } from './state.js';
import { fetchPicture, fresh, postJson, refreshCameras, refreshStatus, streaming } from './service.js';

function ageText(ms) {
  const s = Math.round(ms / 1000);
  if (s < 90) return s + ' s';
  const m = Math.round(s / 60);
  if (m < 90) return m + ' min';
  return Math.round(m / 60) + ' h';
}

let ageTimer = null;

function renderCamera() {
  if (state.run) return; // a past run shows its own photos
  const s = state.status;
  let text = null;
  if (state.offline) text = 'Cannot reach Barkline — retrying…';
  else if (s && !s.cameraAvailable) text = s.cameraError || 'Camera unavailable';
  else if (!state.pictureUrl) text = 'Waiting for the first picture…';
  el.message.hidden = text === null;
  if (text !== null) setText(el.messageText, text);
  el.picture.classList.toggle('stale', text !== null);
  // A picture that is no longer fresh says how old it is, and keeps saying
  // it while it ages (only then does the page need a timer).
  const stale = text !== null && state.pictureUrl;
  el.pictureAge.hidden = !stale;
  if (stale) {
    setText(el.pictureAge, state.pictureAt
      ? 'Picture from ' + ageText(Date.now() - state.pictureAt) + ' ago'
      : 'An older picture');
  }
  if (stale && state.pictureAt && !ageTimer) {
    ageTimer = setInterval(renderCamera, 10000);
  } else if (!(stale && state.pictureAt) && ageTimer) {
    clearInterval(ageTimer);
    ageTimer = null;
  }
  // The current camera can be tried again while it fails.
  el.cameraRetry.hidden = !(s && !state.offline && s.capturing && !s.cameraAvailable && s.cameraError &&
    s.cameraError !== 'Starting camera…');
}

// The picture arrives one of two ways. While the page is visible, told by
// the service and the camera delivers, one <img> shows the picture stream
// (GET /camera.mjpg): the browser replaces the picture as each new one
// comes, with no request and no script per picture. Otherwise, or where the
// stream cannot be opened or breaks, the page fetches /camera.jpg when there
// is a new picture (a stopped camera's last one once, and no stream holds a
// connection for pictures that do not come).
const STREAM = '/camera.mjpg';
// After the stream broke off, fetching serves for this long before it is
// tried again; after it could not be opened at all (an older service), longer.
const STREAM_RETRY_MS = 60000;
const STREAM_REFUSED_RETRY_MS = 600000;
let streamSrc = null; // the stream's URL (absolute, as the <img> gives it) while the <img> is on it
let streamShown = false; // its first picture came
let streamRetryAt = 0;
let waitingForLoad = false;

function freeBlob() {
  if (state.pictureUrl && state.pictureUrl.startsWith('blob:')) URL.revokeObjectURL(state.pictureUrl);
}

const delivers = () => !!(state.status && state.status.cameraAvailable && !state.offline);

function openStream() {
  if (streamSrc || state.run || document.hidden || !streaming() || !delivers()) return false;
  if (Date.now() < streamRetryAt) return false;
  if (document.readyState !== 'complete') {
    // An <img> still loading holds up the page's load event, and a stream
    // is never done: it starts once the page has loaded.
    if (!waitingForLoad) window.addEventListener('load', () => setTimeout(onPicture), { once: true });
    waitingForLoad = true;
    return false;
  }
  streamSrc = new URL(fresh(STREAM), location.href).href;
  streamShown = false;
  el.picture.src = streamSrc;
  return true;
}

// Frees the stream's connection. `keep` leaves its last picture in sight (the
// service went away: the stream is over anyway, and its picture is the last
// one there is); otherwise the <img> lets go of it.
function closeStream(keep) {
  if (!streamSrc) return;
  streamSrc = null;
  if (keep && el.picture.naturalWidth > 0) return;
  if (state.pictureUrl && !state.pictureUrl.startsWith('blob:')) state.pictureUrl = null;
  if (!state.run) el.picture.removeAttribute('src');
}

// The stream could not be opened, or broke: fetch instead for a while.
function streamFailed() {
  streamRetryAt = Date.now() + (streamShown ? STREAM_RETRY_MS : STREAM_REFUSED_RETRY_MS);
  const shown = streamShown && el.picture.naturalWidth > 0;
  closeStream(shown);
  if (!shown) el.picture.hidden = true;
  renderCamera();
  loadPicture().catch(() => {});
}

function onStreamLoad() {
  if (!streamSrc || el.picture.src !== streamSrc) return;
  streamShown = true;
  freeBlob();
  state.pictureUrl = streamSrc;
  state.pictureAt = state.status && state.status.cameraAvailable ? Date.now() : 0;
  el.picture.hidden = false;
  renderCamera();
}

function onStreamError() {
  if (streamSrc && el.picture.src === streamSrc) streamFailed();
}

// A camera that delivers again after a pause gets a new stream: one left
// without pictures for long may have been ended on the way (a proxy's time
// limit) without the <img> noticing.
// A camera that stops delivering gives the stream's connection back: its
// last picture is fetched once in the stream's place.
let delivering = false;
function onStatus() {
  const now = delivers();
  const again = now && !delivering;
  const stopped = !now && delivering;
  delivering = now;
  if (again && streamSrc && streaming()) {
    closeStream(true);
    onPicture();
  } else if (again) {
    onPicture();
  } else if (stopped && streamSrc && streaming()) {
    const stream = streamSrc;
    streamSrc = null;
    loadPicture()
      .catch(() => {})
      .finally(() => {
        if (streamSrc || el.picture.src !== stream) return; // replaced meanwhile
        closeStreamFor(stream);
      });
  }
}

// Lets go of a stream the <img> still shows (no picture came in its place).
function closeStreamFor(stream) {
  if (state.pictureUrl === stream) state.pictureUrl = null;
  if (!state.run) {
    el.picture.removeAttribute('src');
    el.picture.hidden = true;
  }
  renderCamera();
}

let loading = false;
async function loadPicture() {
  if (state.run || loading || streamSrc) return;
  loading = true;
  try {
    const ts = state.cameraTs;
    const { url, text } = await fetchPicture();
    if (!url) {
      if (state.status && !state.status.cameraError) state.status.cameraError = text || 'Camera unavailable';
      renderCamera();
      return;
    }
    const live = state.status && state.status.cameraAvailable;
    // Decoded before it goes on screen, off the main thread, so the frame
    // that shows it does not wait for the decode.
    const img = new Image();
    img.src = url;
    await img.decode().catch(() => {});
    if (streamSrc) {
      URL.revokeObjectURL(url); // the stream took over meanwhile
      return;
    }
    shownTs = ts;
    freeBlob();
    state.pictureUrl = url;
    if (!state.run) {
      el.picture.src = url;
      el.picture.hidden = false;
    }
    // Its age is known only when it came from a camera that was delivering.
    state.pictureAt = live ? Date.now() : 0;
    renderCamera();
  } finally {
    loading = false;
  }
}

let lastTry = 0;
let shownTs = -1; // the time stamp of the fetched picture on screen

// A new picture exists (told), or it is time to look (polling).
function onPicture() {
  if (state.run || document.hidden) return;
  const live = state.status && state.status.cameraAvailable;
  if (streamSrc) {
    if (!streaming()) {
      closeStream(true); // the service went away; polling takes over
    } else if (streamShown && el.picture.naturalWidth === 0) {
      streamFailed(); // broke off: the <img> lost its picture
      return;
    } else {
      // The stream shows it; the picture on screen is this new one.
      if (streamShown) state.pictureAt = live ? Date.now() : 0;
      return;
    }
  }
  if (openStream()) return;
  if (streaming()) {
    // Told: fetch only a picture not yet shown.
    if (!state.pictureUrl || state.cameraTs !== shownTs) loadPicture().catch(() => {});
    return;
  }
  // Polling: while the camera delivers, follow it; otherwise show the last
  // picture there is, looking again now and then.
  if (live) {
    loadPicture().catch(() => {});
  } else if (!state.pictureUrl && Date.now() - lastTry > 5000) {
    lastTry = Date.now();
    loadPicture().catch(() => {});
  }
}

function renderCameras() {
  const list = state.cameras;
  if (!list || document.activeElement === el.select) return; // never rebuild an open list
  const options = list.cameras.map((c) => ({ uid: c.uid, name: c.name }));
  if (list.current && !options.some((o) => o.uid === list.current)) {
    options.push({ uid: list.current, name: list.currentName + ' (not present)' });
  }
  const key = JSON.stringify([options, list.current]);
  if (el.select.dataset.key === key) {
    if (options.length) el.select.value = list.current || '';
    return;
  }
  el.select.dataset.key = key;
  el.select.replaceChildren();
  if (!options.length) {
    el.select.append(new Option('No camera', ''));
    el.select.disabled = true;
    return;
  }
  for (const c of options) el.select.append(new Option(c.name, c.uid));
  if (!list.current) {
    const o = new Option('Choose a camera…', '');
    o.disabled = true;
    el.select.prepend(o);
  }
  el.select.value = list.current || '';
  el.select.disabled = false;
}

// The picture is laid out at its own size and scaled to fit by a
// transform: each new picture is then decoded and drawn once at its own
// size and the compositor scales it, instead of being drawn anew at the
// window's size (about a third of what a new picture costs the page). On a
// wide screen it fits the stage; on a phone it fills the width, at most
// 55 % of the height, and the stage takes the scaled picture's height.
// Until a picture's size is known, the style sheet fits it.
const phone = window.matchMedia('(max-width: 560px)');
const PHONE_MAX_H = 0.55; // of the window's height
let stageSize = null; // { w, h } of the picture's stage, from its observer
let fitKey = '';

function fitPicture() {
  const img = el.picture;
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  let key = '';
  let k = 1;
  if (w > 0 && h > 0 && stageSize && stageSize.w > 0 && stageSize.h > 0) {
    k = phone.matches
      ? Math.min(stageSize.w / w, (PHONE_MAX_H * window.innerHeight) / h)
      : Math.min(stageSize.w / w, stageSize.h / h);
    key = `${w}x${h}@${k}`;
  }
  if (key === fitKey) return;
  fitKey = key;
  if (!key) {
    img.classList.remove('fit');
    return;
  }
  img.style.setProperty('--pw', w + 'px');
  img.style.setProperty('--ph', h + 'px');
  img.style.setProperty('--k', String(k));
  img.parentElement.style.setProperty('--fit-h', k * h + 'px');
  img.classList.add('fit');
}

function watchFit() {
  const stage = el.picture.parentElement;
  if (typeof ResizeObserver === 'undefined' || !stage) return;
  new ResizeObserver((entries) => {
    const r = entries[entries.length - 1].contentRect;
    stageSize = { w: r.width, h: r.height };
    fitPicture();
  }).observe(stage);
  // The phone layout's limit is a share of the window's height.
  window.addEventListener('resize', fitPicture);
  el.picture.addEventListener('load', fitPicture);
}

async function choose(uid) {
  el.select.disabled = true;
  el.cameraRetry.disabled = true;
  try {
    await postJson('/api/camera', { uid });
  } catch (e) {
    // Shown by the status below.
  }
  el.select.blur();
  await Promise.allSettled([refreshStatus(), refreshCameras()]);
  el.select.disabled = false;
  el.cameraRetry.disabled = false;
}

export function initCamera() {
  on('status offline', renderCamera);
  on('status offline', onStatus);
  on('picture', onPicture);
  on('cameras', renderCameras);
  on('run', () => {
    if (state.run) {
      closeStream(false); // the past run's photos take the <img>
      return;
    }
    // Back to the live session: its picture again.
    if (state.pictureUrl && state.pictureUrl.startsWith('blob:')) {
      el.picture.src = state.pictureUrl;
      el.picture.hidden = false;
    } else {
      state.pictureUrl = null;
      el.picture.hidden = true;
    }
    renderCamera();
    onPicture();
  });
  watchFit();
  el.picture.addEventListener('load', onStreamLoad);
  el.picture.addEventListener('error', onStreamError);
  // The stream is for a page in sight: hidden, it gives its connection back.
  document.addEventListener('visibilitychange', () => {
    if (state.run) return;
    if (document.hidden) closeStream(false);
    else onPicture();
  });
  el.cameraRetry.addEventListener('click', () => {
    const uid = (state.cameras && state.cameras.current) || el.select.value;
    if (uid) choose(uid);
  });
  el.select.addEventListener('change', async () => {
    const uid = el.select.value;
    if (uid) await choose(uid);
  });
  el.select.addEventListener('blur', renderCameras);
}
