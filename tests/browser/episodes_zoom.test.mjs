// The live page's loud episodes, zoom, parts and states in Chromium, against
// a real fenrow whose test microphone barks twice every 8 s and whose
// recording moves to a new file every 5 s.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { env, eventually, signal, sleep, startAll } from './support.mjs';

const ARTIFACTS = env('ARTIFACT_DIR');
const PERIOD = 8;
// Two barks a period; the first has a sharp peak in its middle.
const LOUD = [[2.0, 2.8], [5.5, 6.0]];
function barks() {
  const buf = signal(PERIOD, LOUD);
  for (let i = Math.round(2.3 * 44100); i < Math.round(2.4 * 44100); i++) {
    buf.writeFloatLE(0.95 * Math.sin(2 * Math.PI * 660 * (i / 44100)), i * 4);
  }
  return buf;
}

let run;
before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  run = await startAll({
    signalBuf: barks(),
    extraEnv: { FENROW_WAV_PART_BYTES: String(44100 * 5) },
    config: { label: 'Flur' },
  });
  // Enough for several episodes over several parts.
  await eventually('three periods of sound', async () =>
    (await run.api('/api/levels')).duration > 3 * PERIOD + 1, 60000);
});

after(async () => {
  if (run) await run.stop();
});

// The page's own modules, as loaded by the page.
const pageState = (page) => page.evaluate(async () => {
  const { state } = await import('/static/js/state.js');
  const { sessionTime } = await import('/static/js/player.js');
  return {
    view: state.view, duration: state.duration, wave: state.wave, events: state.events,
    current: state.currentEvent, at: sessionTime(), playFromAt: state.playFromAt,
    playing: !document.getElementById('audio').paused,
    ready: document.getElementById('audio').readyState,
  };
});

function recordWav(page) {
  const seen = [];
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/session.wav') {
      seen.push({ part: u.searchParams.get('part'), status: r.status(), range: r.request().headers().range || null });
    }
  });
  return seen;
}

const partOf = (parts, t) => {
  let k = 1;
  while (k < parts.length && parts[k].start <= t) k++;
  return k;
};

async function playingNear(page, t, what) {
  let s;
  try {
    return await eventually(what, async () => {
      s = await pageState(page);
      // Started from t, and playing on from there.
      return s.playing && s.ready >= 3 && s.playFromAt === t && s.at > t - 0.3 && s.at < t + 8 ? s : null;
    }, 30000);
  } catch (e) {
    const { wave, events, ...rest } = s || {};
    throw new Error(`${e.message}: wanted ${t}, page ${JSON.stringify(rest)}`);
  }
}

test('episodes are listed and marked, and each plays from its start in its part', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  const wav = recordWav(page);
  await page.goto(run.base + '/');
  const events = (await run.api('/api/events')).events;
  assert.ok(events.length >= 4, JSON.stringify(events));
  await eventually('the list', async () =>
    (await page.locator('#episode-list li').count()) >= events.length);
  assert.match(await page.textContent('#episodes-toggle'), /^\d+ loud episodes since \d{1,2}:\d\d/);
  // Loudness in words over the room's own quiet, with a bar.
  const words = await page.locator('#episode-list .loud').allTextContents();
  assert.ok(words.every((w) => /^(noticeable|loud|very loud|extremely loud)$/.test(w)), JSON.stringify(words));

  // Each episode is marked on the waveform: an amber bar along its top.
  // Placed on the span the waveform was drawn with (it is redrawn at most
  // once a second while the session grows).
  const marked = await page.evaluate(async () => {
    const { state, shown } = await import('/static/js/state.js');
    const c = document.getElementById('wave');
    const dpr = window.devicePixelRatio || 1;
    const ctx = c.getContext('2d');
    const span = shown();
    return state.events.map((e) => {
      const x = (((e.start + e.end) / 2 - span.from) / (span.to - span.from)) * c.clientWidth;
      const [r, g, b] = ctx.getImageData(Math.round(x * dpr), 1, 1, 1).data;
      return r > 200 && g > 150 && b < 120;
    });
  });
  assert.ok(marked.length >= 4 && marked.every(Boolean), JSON.stringify(marked));

  // The list is newest first: its last item is the first episode.
  const parts = (await run.api('/api/status')).parts;
  assert.ok(parts.length >= 4, JSON.stringify(parts));
  await page.locator('#episode-list li').last().locator('button').click();
  const first = (await pageState(page)).events[0];
  await playingNear(page, first.start, 'the first episode to play');
  assert.equal((await pageState(page)).playFromAt, first.start);
  assert.ok(wav.some((w) => w.part === String(partOf(parts, first.start)) && w.status === 206),
    JSON.stringify(wav));

  // N plays the next episode, P the previous one.
  await page.keyboard.press('n');
  const second = (await pageState(page)).events[1];
  await playingNear(page, second.start, 'the next episode');
  assert.equal((await pageState(page)).current, 1);
  await page.keyboard.press('p');
  await playingNear(page, first.start, 'the previous episode');

  // An episode in a later part of the recording plays from that part.
  const all = (await pageState(page)).events;
  const laterIdx = all.findIndex((e) => partOf(parts, e.start) >= 3 && e.end < parts[parts.length - 1].start);
  assert.ok(laterIdx > 0, JSON.stringify({ all, parts }));
  const later = all[laterIdx];
  await page.locator(`#episode-list button[data-index="${laterIdx}"]`).click();
  await playingNear(page, later.start, 'an episode in a later part');
  assert.ok(wav.some((w) => w.part === String(partOf(parts, later.start)) && w.status === 206),
    JSON.stringify(wav));
  await page.screenshot({ path: path.join(ARTIFACTS, 'episodes-desktop.png') });
  await page.close();
});

test('zoom in, a click inside an episode plays it, beside it snaps to the loudest moment; drag pans; reset shows the whole', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  const zoomed = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/levels' && u.searchParams.has('points')) zoomed.push(u.searchParams);
  });
  await page.goto(run.base + '/');
  // Long enough that a stretch of 45 to 60 s is a zoom.
  await eventually('70 s of sound', async () => (await pageState(page)).duration > 70, 60000);
  const box = await page.locator('#wave').boundingBox();
  const ev = (await run.api('/api/events')).events.find((e) => e.end - e.start > 0.6);
  let s = await pageState(page);
  // Zoom in around the episode until a 0.2 s value is a few pixels wide.
  await page.mouse.move(box.x + ((ev.start + 0.3) / s.duration) * box.width, box.y + box.height / 2);
  for (let i = 0; i < 30; i++) {
    await page.mouse.wheel(0, -100);
    s = await pageState(page);
    if (s.view && s.view.to - s.view.from < 60) break;
  }
  assert.ok(s.view && s.view.to - s.view.from < 60, JSON.stringify(s.view));
  // The page asks for as many points as it draws, of the shown stretch only.
  const q = await eventually('a zoomed request', async () => zoomed.find((p) => Number(p.get('to')) - Number(p.get('from')) < 60));
  assert.equal(Number(q.get('points')), Math.round(box.width));
  await eventually('the zoomed data', async () => {
    s = await pageState(page);
    return s.wave.step <= 0.2 + 1e-9 && s.wave.from > 0;
  });

  const pxPerSec = box.width / (s.view.to - s.view.from);
  const xAt = (t) => box.x + (t - s.view.from) * pxPerSec;
  // A click inside the episode plays it from just before its start.
  await page.mouse.click(xAt((ev.start + ev.end) / 2), box.y + box.height / 2);
  await eventually('playback from before the episode', async () => {
    const now = await pageState(page);
    return now.playing && Math.abs(now.playFromAt - Math.max(0, ev.start - 0.5)) < 1e-6;
  });

  // A click just past it snaps to the loudest moment within reach, from the
  // service's own history: more than a value away, within reach of the snap.
  assert.ok(7 / pxPerSec > 0.2, `${pxPerSec} px/s`);
  const x = xAt(ev.end) + 7;
  const tx = s.view.from + (x - box.x) / pxPerSec;
  const reach = 8 / pxPerSec;
  const fine = await run.api(`/api/levels?from=${tx - reach}&to=${tx + reach}&points=1000`);
  let j = 0;
  fine.waveform.forEach((v, k) => { if (v > fine.waveform[j]) j = k; });
  const peakT = fine.from + j * fine.step;
  await page.mouse.click(x, box.y + box.height / 2);
  await eventually('playback from the loudest moment near', async () => {
    const now = await pageState(page);
    return now.playing && Math.abs(now.playFromAt - peakT) < 1e-6;
  });

  // A drag moves the stretch the other way: to the left shows later sound
  // (to the right, earlier, when the stretch is at the end).
  const before = (await pageState(page)).view;
  const dir = before.live ? 1 : -1;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + dir * 200, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  const after = (await pageState(page)).view;
  assert.ok(dir * (before.from - after.from) > 1, JSON.stringify({ before, after }));
  assert.ok(Math.abs((after.to - after.from) - (before.to - before.from)) < 1e-6);

  assert.ok(await page.isVisible('#zoom-reset'));
  await page.screenshot({ path: path.join(ARTIFACTS, 'zoomed.png') });
  await page.click('#zoom-reset');
  assert.equal((await pageState(page)).view, null);
  assert.ok(await page.isHidden('#zoom-reset'));
  await page.close();
});

test('the newest second plays', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(run.base + '/');
  await eventually('the waveform', async () => (await pageState(page)).duration > 0);
  const box = await page.locator('#wave').boundingBox();
  const d0 = (await pageState(page)).duration;
  await page.mouse.click(box.x + box.width - 1, box.y + box.height / 2);
  // Without the header declaring what is present, the player would stop up
  // to two seconds short of the end.
  await eventually('playback up to the newest second', async () => {
    const now = await pageState(page);
    return now.at >= d0 - 0.3;
  });
  await page.close();
});

test('a phone: the list opens with a tap, a tap plays, pinch zooms', async () => {
  const page = await run.browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await page.goto(run.base + '/');
  await eventually('the count', async () => /loud episodes since/.test(await page.textContent('#episodes-toggle')));
  assert.ok(await page.isHidden('#episodes'));
  // The picture first, at the top of the screen.
  await eventually('the picture', async () => page.isVisible('#picture'));
  const pic = await page.locator('#picture').boundingBox();
  assert.ok(pic.y <= 1 && pic.width >= 389, JSON.stringify(pic));
  await page.tap('#episodes-toggle');
  assert.ok(await page.isVisible('#episodes'));
  // The list is a sheet that leaves the picture in sight, with no keys to hint at.
  const sheet = await page.locator('#episodes').boundingBox();
  assert.ok(sheet.y >= pic.y + pic.height - 1, JSON.stringify({ pic, sheet }));
  assert.ok(await page.isHidden('#episodes-help kbd'));
  const events = (await pageState(page)).events;
  await page.locator('#episode-list li').last().locator('button').tap();
  await playingNear(page, events[0].start, 'the tapped episode');
  // Nothing of the bar or the list runs off the screen.
  const overflow = await page.evaluate(() =>
    [...document.querySelectorAll('#bar *, #timeline *')].filter((n) => {
      const r = n.getBoundingClientRect();
      return r.width > 0 && (r.right > window.innerWidth + 0.5 || r.left < -0.5);
    }).map((n) => n.id || n.className));
  assert.deepEqual(overflow, []);
  await page.screenshot({ path: path.join(ARTIFACTS, 'episodes-phone.png') });
  await page.tap('#episodes-toggle');

  // Two fingers moving apart zoom in.
  const box = await page.locator('#wave').boundingBox();
  await page.evaluate(({ x, y, w }) => {
    const c = document.getElementById('wave');
    const ev = (type, id, cx) => c.dispatchEvent(new PointerEvent(type, {
      pointerId: id, pointerType: 'touch', clientX: cx, clientY: y, bubbles: true, isPrimary: id === 1 }));
    ev('pointerdown', 1, x + w * 0.45);
    ev('pointerdown', 2, x + w * 0.55);
    for (let k = 1; k <= 5; k++) {
      ev('pointermove', 1, x + w * (0.45 - 0.06 * k));
      ev('pointermove', 2, x + w * (0.55 + 0.06 * k));
    }
    ev('pointerup', 1, x + w * 0.15);
    ev('pointerup', 2, x + w * 0.85);
  }, { x: box.x, y: box.y + box.height / 2, w: box.width });
  const s = await pageState(page);
  assert.ok(s.view && s.view.to - s.view.from < s.duration / 3, JSON.stringify(s.view));
  await page.screenshot({ path: path.join(ARTIFACTS, 'zoomed-phone.png') });
  await page.close();
});

test('every state in words: silent microphone, failed start, stopped, unreachable', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(run.base + '/');
  await eventually('capturing', async () => (await page.textContent('#capture-toggle')) === 'Stop capture');

  // The microphone delivers nothing.
  process.kill(run.feeder.pid, 'SIGSTOP');
  try {
    const text = await eventually('the silent-microphone notice', async () =>
      (await page.isVisible('#notice')) && (await page.textContent('#notice')));
    const device = (await run.api('/api/status')).device;
    assert.ok(text.includes('No sound is arriving from the microphone') && text.includes(device), text);
    await page.screenshot({ path: path.join(ARTIFACTS, 'silent-microphone.png') });
  } finally {
    process.kill(run.feeder.pid, 'SIGCONT');
  }
  await eventually('sound again', async () => await page.isHidden('#notice'), 30000);

  // A capture start that fails, with the reason.
  await page.click('#capture-toggle');
  await eventually('stopped', async () => (await page.textContent('#capture-toggle')) === 'Start capture');
  assert.equal((await page.textContent('#chip-recording')).trim(), 'Recording off');
  fs.renameSync(run.archive, run.archive + '.away');
  fs.writeFileSync(run.archive, 'not a folder');
  try {
    await page.click('#capture-toggle');
    const text = await eventually('the failed-start notice', async () =>
      (await page.isVisible('#notice')) && (await page.textContent('#notice')));
    assert.match(text, /^Capture could not start: .+/);
    assert.ok((await page.textContent('#chip-capture')).includes('Stopped'));
    assert.equal((await run.api('/api/status')).startError.length > 0, true);
    await page.screenshot({ path: path.join(ARTIFACTS, 'failed-start.png') });
  } finally {
    fs.rmSync(run.archive);
    fs.renameSync(run.archive + '.away', run.archive);
  }
  await page.click('#capture-toggle');
  await eventually('capturing again, no notice', async () =>
    (await page.textContent('#capture-toggle')) === 'Stop capture' && (await page.isHidden('#notice')));
  assert.equal((await run.api('/api/status')).startError, null);

  // The service goes away: nothing claims it still captures.
  run.fenrow.kill('SIGTERM');
  await eventually('the unreachable state', async () =>
    (await page.textContent('#chip-capture')).includes('Unreachable') &&
    (await page.isDisabled('#capture-toggle')), 30000);
  assert.ok(!(await page.textContent('#status')).includes('Recording on'));
  await page.screenshot({ path: path.join(ARTIFACTS, 'unreachable.png') });
  await page.close();
});
