// The camera: the latest picture and the camera picker.
import { el, setText, state } from './state.js';
import { fresh, getJson, postJson } from './service.js';
import { refreshStatus } from './status.js';

function ageText(ms) {
  const s = Math.round(ms / 1000);
  if (s < 90) return s + ' s';
  const m = Math.round(s / 60);
  if (m < 90) return m + ' min';
  return Math.round(m / 60) + ' h';
}

export function renderCamera() {
  const s = state.status;
  let text = null;
  if (state.offline) text = 'Cannot reach Barkline — retrying…';
  else if (s && !s.cameraAvailable) text = s.cameraError || 'Camera unavailable';
  else if (!state.pictureUrl) text = 'Waiting for the first picture…';
  el.message.hidden = text === null;
  if (text !== null) setText(el.messageText, text);
  el.picture.classList.toggle('stale', text !== null);
  // A picture that is no longer fresh says how old it is.
  const stale = text !== null && state.pictureUrl;
  el.pictureAge.hidden = !stale;
  if (stale) {
    setText(el.pictureAge, state.pictureAt
      ? 'Picture from ' + ageText(Date.now() - state.pictureAt) + ' ago'
      : 'An older picture');
  }
  // The current camera can be tried again while it fails.
  el.cameraRetry.hidden = !(s && !state.offline && s.capturing && !s.cameraAvailable && s.cameraError &&
    s.cameraError !== 'Starting camera…');
}

async function loadPicture() {
  const r = await fetch(fresh('/camera.jpg'), { cache: 'no-store' });
  if (!r.ok) {
    if (state.status && !state.status.cameraError) {
      state.status.cameraError = (await r.text()) || 'Camera unavailable';
    }
    renderCamera();
    return;
  }
  const live = state.status && state.status.cameraAvailable;
  const url = URL.createObjectURL(await r.blob());
  await new Promise((resolve) => {
    const img = new Image();
    img.onload = img.onerror = resolve;
    img.src = url;
  });
  const old = state.pictureUrl;
  state.pictureUrl = url;
  el.picture.src = url;
  el.picture.hidden = false;
  // Its age is known only when it came from a camera that was delivering.
  state.pictureAt = live ? Date.now() : 0;
  if (old) URL.revokeObjectURL(old);
  renderCamera();
}

let lastTry = 0;
export async function pictureTick() {
  if (document.hidden) return;
  const s = state.status;
  const live = s && s.cameraAvailable;
  // While the camera delivers, follow it; otherwise show the last picture
  // there is, looking again now and then.
  if (live) {
    await loadPicture();
  } else if (!live && !state.pictureUrl && Date.now() - lastTry > 5000) {
    lastTry = Date.now();
    await loadPicture();
  }
}

let currentUid = null;

export async function refreshCameras() {
  if (document.activeElement === el.select) return; // never rebuild an open list
  const list = await getJson('/api/cameras');
  currentUid = list.current;
  const options = list.cameras.map((c) => ({ uid: c.uid, name: c.name }));
  if (list.current && !options.some((o) => o.uid === list.current)) {
    options.push({ uid: list.current, name: list.currentName + ' (not present)' });
  }
  el.select.replaceChildren();
  if (!options.length) {
    const o = new Option('No camera', '');
    el.select.append(o);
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
  el.cameraRetry.addEventListener('click', () => {
    const uid = currentUid || el.select.value;
    if (uid) choose(uid);
  });
  el.select.addEventListener('change', async () => {
    const uid = el.select.value;
    if (uid) await choose(uid);
  });
}
