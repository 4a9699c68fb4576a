// The camera: the latest picture and the camera picker.
import { el, setText } from './dom.js';
import { on, state } from './state.js';
import { fetchPicture, postJson, refreshCameras, refreshStatus, streaming } from './service.js';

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

let loading = false;
async function loadPicture() {
  if (state.run || loading) return;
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
    shownTs = ts;
    const old = state.pictureUrl;
    state.pictureUrl = url;
    if (!state.run) {
      el.picture.src = url;
      el.picture.hidden = false;
    }
    // Its age is known only when it came from a camera that was delivering.
    state.pictureAt = live ? Date.now() : 0;
    if (old) URL.revokeObjectURL(old);
    renderCamera();
  } finally {
    loading = false;
  }
}

let shownTs = -1; // the time stamp of the picture on screen
let pending = false; // a new picture came while the page was hidden
let lastTry = 0;

function onPicture() {
  if (state.run) return;
  if (document.hidden) {
    pending = true;
    return;
  }
  if (streaming()) {
    // Told: fetch only a picture not yet shown.
    if (!state.pictureUrl || state.cameraTs !== shownTs) loadPicture().catch(() => {});
    return;
  }
  // Polling: while the camera delivers, follow it; otherwise show the last
  // picture there is, looking again now and then.
  const live = state.status && state.status.cameraAvailable;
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
  on('picture', onPicture);
  on('cameras', renderCameras);
  on('run', () => {
    if (state.run) return;
    // Back to the live session: its picture again.
    if (state.pictureUrl) {
      el.picture.src = state.pictureUrl;
      el.picture.hidden = false;
    } else {
      el.picture.hidden = true;
    }
    renderCamera();
    onPicture();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.hidden || state.run) return;
    if (pending || !streaming()) {
      pending = false;
      loadPicture().catch(() => {});
    }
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
