// The live page: polls the service, shows the latest picture, draws the whole
// session's sound and plays the recording from any moment of it.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const el = {
    picture: $('picture'),
    message: $('camera-message'),
    messageText: $('camera-text'),
    label: $('label'),
    chipCapture: $('chip-capture'),
    chipLink: $('chip-link'),
    chipRecording: $('chip-recording'),
    chipShare: $('chip-share'),
    select: $('camera-select'),
    toggle: $('capture-toggle'),
    wave: $('wave'),
    hint: $('wave-hint'),
    hover: $('wave-hover'),
    player: $('player'),
    playToggle: $('play-toggle'),
    playTime: $('play-time'),
    audio: $('audio'),
  };

  const state = {
    status: null,
    waveform: [],
    duration: 0,
    recording: true,
    cameraFps: 1,
    cameraTs: 0,
    pictureUrl: null,   // object URL of the picture on screen
    offline: false,
    busy: false,
    srcDuration: -1,    // session duration when the audio source was last set
    hoverX: null,
  };

  // ---- talking to the service -------------------------------------------

  const fresh = (url) => url + (url.includes('?') ? '&' : '?') + 't=' + Date.now();

  async function getJson(url) {
    const r = await fetch(fresh(url), { cache: 'no-store' });
    if (!r.ok) throw new Error(url + ': ' + r.status);
    return r.json();
  }

  async function postJson(url, body) {
    const r = await fetch(url, {
      method: 'POST',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const data = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(data.error || data.detail || String(r.status));
    return data;
  }

  // Runs `fn` now and again `delay()` ms after each run ends, never overlapping.
  function every(delay, fn) {
    const run = async () => {
      try {
        await fn();
      } catch (e) {
        // Each loop shows its own trouble; keep going.
      }
      setTimeout(run, delay());
    };
    run();
  }

  function setOffline(off) {
    if (state.offline === off) return;
    state.offline = off;
    renderCamera();
  }

  // ---- status line and controls ------------------------------------------

  function chip(node, text, kind) {
    node.className = 'chip' + (kind ? ' ' + kind : '');
    node.querySelector('span:last-child').textContent = text;
  }

  function renderStatus() {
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

  async function refreshStatus() {
    try {
      state.status = await getJson('/api/status');
      setOffline(false);
      renderStatus();
    } catch (e) {
      setOffline(true);
      throw e;
    }
  }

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

  // ---- camera picker -----------------------------------------------------

  async function refreshCameras() {
    if (document.activeElement === el.select) return;  // never rebuild an open list
    const list = await getJson('/api/cameras');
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

  el.select.addEventListener('change', async () => {
    const uid = el.select.value;
    if (!uid) return;
    el.select.disabled = true;
    try {
      await postJson('/api/camera', { uid });
    } catch (e) {
      // Shown by the status below.
    }
    el.select.blur();
    await Promise.allSettled([refreshStatus(), refreshCameras()]);
    el.select.disabled = false;
  });

  // ---- the picture -------------------------------------------------------

  function renderCamera() {
    const s = state.status;
    let text = null;
    if (state.offline) text = 'Cannot reach Barkline — retrying…';
    else if (s && !s.cameraAvailable) text = s.cameraError || 'Camera unavailable';
    else if (!state.pictureUrl) text = 'Waiting for the first picture…';
    el.message.hidden = text === null;
    if (text !== null) el.messageText.textContent = text;
    el.picture.classList.toggle('stale', text !== null);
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
    if (old) URL.revokeObjectURL(old);
    renderCamera();
  }

  let lastTry = 0;
  async function pictureTick() {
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

  // ---- the waveform ------------------------------------------------------

  const AXIS = 16;  // px for the time labels under the bars

  function fmtDuration(sec) {
    sec = Math.max(0, Math.floor(sec));
    const h = Math.floor(sec / 3600);
    const m = Math.floor((sec % 3600) / 60);
    const s = sec % 60;
    const mm = h ? String(m).padStart(2, '0') : String(m);
    return (h ? h + ':' : '') + mm + ':' + String(s).padStart(2, '0');
  }

  // A moment of the session as a wall-clock time while capturing (the
  // session ends now), else as the time since it began.
  function fmtMoment(t, seconds) {
    if (state.status && state.status.capturing) {
      const at = new Date(Date.now() - (state.duration - t) * 1000);
      const parts = { hour: '2-digit', minute: '2-digit' };
      if (seconds) parts.second = '2-digit';
      return at.toLocaleTimeString([], parts);
    }
    return fmtDuration(t);
  }

  function sizeCanvas() {
    const dpr = window.devicePixelRatio || 1;
    const w = el.wave.clientWidth;
    const h = el.wave.clientHeight;
    const pw = Math.max(1, Math.round(w * dpr));
    const ph = Math.max(1, Math.round(h * dpr));
    if (el.wave.width !== pw || el.wave.height !== ph) {
      el.wave.width = pw;
      el.wave.height = ph;
    }
    const ctx = el.wave.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    return { ctx, w, h };
  }

  function draw() {
    const { ctx, w, h } = sizeCanvas();
    ctx.clearRect(0, 0, w, h);
    const data = state.waveform;
    const n = data.length;
    el.hint.hidden = n > 0;
    if (!n || state.duration <= 0) return;

    const mid = (h - AXIS) / 2;
    const amp = mid - 1;
    let top = 0.05;
    for (const v of data) if (v > top) top = v;
    const step = w / n;
    const gap = step > 3 ? 1 : 0;
    for (let i = 0; i < n; i++) {
      // Square root: quiet stretches stay visible, spikes still stand out.
      const v = Math.sqrt(data[i] / top);
      const bh = Math.max(1, v * amp);
      ctx.fillStyle = v > 0.6 ? '#f5b942' : v > 0.35 ? '#d8c894' : '#7f98b8';
      ctx.fillRect(i * step, mid - bh, Math.max(1, step - gap), bh * 2);
    }

    // Time labels along the bottom.
    const steps = [10, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200];
    const every = steps.find((s) => (state.duration / s) * 90 <= w) || 86400;
    ctx.fillStyle = '#a3a9b5';
    ctx.font = '11px system-ui, sans-serif';
    ctx.textBaseline = 'bottom';
    for (let t = every; t < state.duration; t += every) {
      const x = (t / state.duration) * w;
      ctx.fillRect(x, h - AXIS, 1, 4);
      ctx.textAlign = 'center';
      if (x > 30 && x < w - 30) ctx.fillText(fmtMoment(t, every < 60), x, h);
    }

    // Where the player is.
    const a = el.audio;
    if (!el.player.hidden) {
      const x = Math.min(w, (a.currentTime / state.duration) * w);
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(x - 1, 0, 2, h - AXIS);
      ctx.beginPath();
      ctx.moveTo(x - 5, 0);
      ctx.lineTo(x + 5, 0);
      ctx.lineTo(x, 6);
      ctx.fill();
    }
    if (state.hoverX !== null) {
      ctx.fillStyle = 'rgba(255,255,255,0.35)';
      ctx.fillRect(state.hoverX, 0, 1, h - AXIS);
    }
  }

  async function refreshLevels() {
    const l = await getJson('/api/levels');
    if (l.duration + 0.5 < state.duration) forgetRecording();  // a new capture began
    state.waveform = l.waveform;
    state.duration = l.duration;
    state.recording = l.recording;
    state.cameraFps = l.cameraFps > 0 ? l.cameraFps : 1;
    state.cameraTs = l.cameraTs;
    draw();
  }

  // ---- playback ----------------------------------------------------------

  function timeAt(clientX) {
    const r = el.wave.getBoundingClientRect();
    const x = Math.min(Math.max(clientX - r.left, 0), r.width);
    return { x, t: r.width ? (x / r.width) * state.duration : 0 };
  }

  // The player belonged to the previous capture's recording.
  function forgetRecording() {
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

  function playFrom(t) {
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

  el.wave.addEventListener('click', (e) => {
    if (state.duration <= 0) return;
    playFrom(timeAt(e.clientX).t);
  });

  el.wave.addEventListener('pointermove', (e) => {
    if (e.pointerType !== 'mouse' || state.duration <= 0) return;
    const { x, t } = timeAt(e.clientX);
    state.hoverX = x;
    el.hover.hidden = false;
    el.hover.style.left = x + 'px';
    el.hover.textContent = fmtMoment(t, true);
    draw();
  });

  el.wave.addEventListener('pointerleave', () => {
    state.hoverX = null;
    el.hover.hidden = true;
    draw();
  });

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

  window.addEventListener('resize', draw);

  // ---- start -------------------------------------------------------------

  every(() => 2000, refreshStatus);
  every(() => 1000, refreshLevels);
  every(() => Math.min(10000, Math.max(100, 1000 / state.cameraFps)), pictureTick);
  every(() => 15000, refreshCameras);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) pictureTick();
  });
})();
