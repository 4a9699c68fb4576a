// A past run on the page in Chromium: after a capture ends its recording is
// compressed, and the page opens the run from the picker, shows its
// episodes and photos, and plays the compressed file from a chosen moment.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { env, eventually, signal, startAll } from './support.mjs';

const ARTIFACTS = env('ARTIFACT_DIR');

let run;
before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  run = await startAll({ signalBuf: signal(8, [[2.0, 2.8], [5.5, 6.0]]) });
  await eventually('two periods of sound', async () =>
    (await run.api('/api/levels')).duration > 17, 60000);
  const r = await fetch(run.base + '/api/capture', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"action":"stop"}',
  });
  assert.equal(r.status, 200);
});

after(async () => {
  if (run) await run.stop();
});

test('a past run plays its compressed recording from a chosen moment', async () => {
  const { runs } = await run.api('/api/runs');
  assert.equal(runs.length, 1);
  const name = runs[0].name;
  const audioUrl = `${run.base}/api/runs/${name}/audio`;
  await eventually('the compressed recording', async () =>
    (await fetch(audioUrl, { method: 'HEAD' })).headers.get('content-type') === 'audio/ogg', 90000);
  // The WAV goes once the compressed file is in place.
  await eventually('the WAV removed', async () => !fs.existsSync(path.join(run.archive, name, 'audio.wav')), 10000);
  const { events } = await run.api(`/api/runs/${name}/events`);
  assert.ok(events.length >= 4, JSON.stringify(events));

  // The camera keeps a photo a minute: two more, as it would have kept
  // them over a longer run, so that moments have photos of their own. They
  // go into the half of the run away from the first photo, which comes
  // late when the camera was slow to open.
  const photoDir = path.join(run.archive, name, 'photos');
  const [firstPhoto] = fs.readdirSync(photoDir).filter((f) => f.endsWith('.jpg')).sort();
  const firstAt = (await run.api(`/api/runs/${name}/photos`)).photos[0].at;
  const { startedAt, duration: runLength } = runs[0];
  const spots = firstAt - startedAt < runLength / 2 ? [0.6, 0.95] : [0.05, 0.4];
  for (const f of spots) {
    const at = startedAt + f * runLength;
    const d = new Date(Math.floor(at) * 1000);
    const hms = [d.getHours(), d.getMinutes(), d.getSeconds()].map((v) => String(v).padStart(2, '0')).join('-');
    const file = path.join(photoDir, hms + '.jpg');
    fs.copyFileSync(path.join(photoDir, firstPhoto), file);
    fs.utimesSync(file, at, at); // a photo's moment is its time stamp
  }

  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  const audioRequests = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.endsWith('/audio')) audioRequests.push(u.pathname);
  });
  try {
    await page.goto(run.base + '/');
    await page.waitForSelector(`#run-select option[value="${name}"]`, { state: 'attached' });
    await page.selectOption('#run-select', name);
    // The run's photos and episodes replace the live ones.
    await page.waitForSelector('#photo-strip img');
    assert.match(await page.getAttribute('#picture', 'src'), new RegExp(`/api/runs/${name}/photos/`));
    await eventually('the run\'s episodes', async () =>
      /loud episodes/.test(await page.textContent('#episodes-toggle')));

    // A click on the third episode in the waveform plays from there.
    const pick = events[2];
    const { duration } = await run.api(`/api/runs/${name}/levels`);
    const box = await page.locator('#wave').boundingBox();
    await page.mouse.click(box.x + (((pick.start + pick.end) / 2) / duration) * box.width, box.y + box.height / 3);
    const st = await eventually('playback from the episode', async () => {
      const s = await page.evaluate(async () => {
        const { sessionTime } = await import('/static/js/player.js');
        const a = document.getElementById('audio');
        return { at: sessionTime(), playing: !a.paused && a.currentTime > 0, src: a.currentSrc };
      });
      return s.playing ? s : null;
    });
    assert.match(st.src, new RegExp(`/api/runs/${name}/audio`));
    // Half a second before the episode; the time read back can sit a hair
    // below the time asked for (9.1 for 9.6 - 0.5 = 9.100000000000001).
    assert.ok(st.at >= pick.start - 0.5 - 0.05 && st.at < pick.end + 3, `${st.at} vs ${pick.start}`);
    assert.deepEqual([...new Set(audioRequests)], [`/api/runs/${name}/audio`]);
    // The photo nearest the moment played is on the picture.
    assert.match(await page.getAttribute('#picture', 'src'), /\/photos\//);

    // A past run says so: its date and length, no live chips, no capture
    // button, and its own words for an empty list.
    const info = await page.textContent('#run-info');
    assert.ok(await page.isVisible('#run-info'));
    assert.ok(info.includes(runs[0].duration >= 60 ? String(Math.floor(runs[0].duration / 60)) + ':' : '0:'), info);
    for (const id of ['#chip-capture', '#chip-link', '#chip-recording', '#capture-toggle']) {
      assert.ok(await page.isHidden(id), id);
    }
    assert.equal(await page.getAttribute('#episode-list', 'data-empty'), 'No loud episodes in this run');

    // Hovering another moment previews its photo while the sound plays on,
    // and the photo of the moment played comes back when the pointer leaves.
    const { photos } = await run.api(`/api/runs/${name}/photos`);
    assert.ok(photos.length >= 2, JSON.stringify(photos));
    const photoAt = (t) => {
      let best = photos[0];
      for (const p of photos) if (Math.abs(p.at - runs[0].startedAt - t) < Math.abs(best.at - runs[0].startedAt - t)) best = p;
      return best.file;
    };
    // The moment of the photo farthest from the one played.
    const times = photos.map((p) => p.at - runs[0].startedAt).filter((t) => t >= 0 && t <= duration);
    const hoverT = times.reduce((a, b) => (Math.abs(b - st.at) > Math.abs(a - st.at) ? b : a));
    assert.notEqual(photoAt(hoverT), photoAt(st.at), JSON.stringify({ photos, start: runs[0].startedAt, at: st.at, duration }));
    await page.mouse.move(box.x + (hoverT / duration) * box.width, box.y + box.height / 3);
    await eventually('the hovered photo', async () =>
      (await page.getAttribute('#picture', 'src')).endsWith('/photos/' + photoAt(hoverT)));
    await new Promise((r) => setTimeout(r, 1500)); // several of the player's time updates
    assert.ok((await page.getAttribute('#picture', 'src')).endsWith('/photos/' + photoAt(hoverT)),
      'the playback took the picture back while hovering');
    assert.equal(await page.evaluate(() => document.getElementById('audio').paused), false);
    await page.mouse.move(box.x + box.width / 2, box.y - 200);
    await eventually('the played moment\'s photo again', async () => {
      const at = await page.evaluate(async () => (await import('/static/js/player.js')).sessionTime());
      const src = await page.getAttribute('#picture', 'src');
      return src.endsWith('/photos/' + photoAt(at)) || src.endsWith('/photos/' + photoAt(at + 0.5));
    });
  } finally {
    await page.screenshot({ path: path.join(ARTIFACTS, 'archive.png') }).catch(() => {});
    await page.close();
  }
});
