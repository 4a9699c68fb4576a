// What the page shows must be right however it is used: the zoom keeps the
// moment under the pointer, every time on the page is in one form, a click
// in an episode plays all of it, and two loads of one session show the same
// clock times. One fenrow whose test microphone barks twice every 8 s.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { env, eventually, signal, sleep, startAll } from './support.mjs';

const ARTIFACTS = env('ARTIFACT_DIR');
const PERIOD = 8;

let run;
before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  run = await startAll({ signalBuf: signal(PERIOD, [[2.0, 2.8], [5.5, 6.0]]) });
  await eventually('two periods of sound', async () =>
    (await run.api('/api/events')).events.length >= 3, 60000);
});

after(async () => {
  if (run) await run.stop();
});

const pageState = (page) => page.evaluate(async () => {
  const { state } = await import('/static/js/state.js');
  return {
    view: state.view, duration: state.duration, events: state.events, playFromAt: state.playFromAt,
    playing: !document.getElementById('audio').paused,
  };
});

// A clock time with seconds (08:15:02, 8:15:02 AM) against a time since the
// start (5:37): the sessions here are shorter than an hour.
const CLOCK = /^\d{1,2}:\d\d:\d\d/;
const SINCE_START = /^\d{1,2}:\d\d$/;

test('at the closest zoom the moment under the pointer stays under it', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.goto(run.base + '/');
    await eventually('the waveform', async () => (await pageState(page)).duration > 12);
    const box = await page.locator('#wave').boundingBox();
    const px = box.x + box.width * 0.6;
    await page.mouse.move(px, box.y + box.height / 2);
    const under = (v) => v.from + ((px - box.x) / box.width) * (v.to - v.from);
    let before = null;
    let atMin = 0;
    // Far past the closest zoom: each notch in must leave the moment in place.
    for (let i = 0; i < 40 && atMin < 4; i++) {
      await page.mouse.wheel(0, -100);
      const { view } = await pageState(page);
      assert.ok(view, 'zoomed in');
      if (before) {
        // Within a pixel: the pointer's position reaches the page in whole pixels.
        const px1 = (before.to - before.from) / box.width;
        assert.ok(Math.abs(under(view) - under(before)) < px1,
          `notch ${i}: ${under(before)} s moved to ${under(view)} s (${JSON.stringify({ before, view })})`);
      }
      if (view.to - view.from <= 4 + 1e-9) atMin++;
      before = view;
    }
    assert.equal(atMin, 4, 'reached the closest zoom');
  } finally {
    await page.close();
  }
});

test('a late first status: every time on the page is in one form, and changes with it', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    // Polling, so that the status is what comes late.
    await page.route('**/api/live', (r) => r.fulfill({ status: 404, body: '{"detail":"Not Found"}' }));
    let release;
    const held = new Promise((r) => { release = r; });
    let first = true;
    await page.route('**/api/status*', async (r) => {
      if (first) {
        first = false;
        await held;
      }
      await r.continue();
    });
    await page.goto(run.base + '/');
    const times = () => page.evaluate(() => ({
      rows: [...document.querySelectorAll('#episode-list .when')].map((n) => n.textContent),
      count: document.getElementById('episodes-toggle').textContent,
      chip: document.getElementById('chip-capture').textContent,
    }));
    const hover = async () => {
      const box = await page.locator('#wave').boundingBox();
      await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
      await page.mouse.move(box.x + box.width * 0.3 + 2, box.y + box.height / 2);
      return page.textContent('#wave-hover');
    };

    // Before the status: the episodes are there, all in one form.
    const early = await eventually('the list before the status', async () => {
      const t = await times();
      return t.rows.length >= 3 ? t : null;
    });
    assert.ok(!early.chip.includes('Capturing'), JSON.stringify(early));
    const earlyForm = CLOCK.test(early.rows[0]) ? CLOCK : SINCE_START;
    for (const text of [...early.rows, await hover()]) assert.match(text, earlyForm, JSON.stringify(early));

    // The status arrives: the session is live, every time is a clock time.
    release();
    const late = await eventually('the status and clock times', async () => {
      const t = await times();
      return t.chip.includes('Capturing') && t.rows.length >= 3 && t.rows.every((r) => CLOCK.test(r)) ? t : null;
    }, 10000).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await times())}`);
    });
    assert.match(late.count, /since \d{1,2}:\d\d/);
    assert.match(await hover(), CLOCK);
  } finally {
    await page.close();
  }
});

test('a click inside an episode plays it from just before its start; outside, from the loudest moment near', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.goto(run.base + '/');
    const s = await eventually('episodes on the whole session', async () => {
      const st = await pageState(page);
      return st.events.length >= 3 && st.duration > 0 && !st.view ? st : null;
    });
    const box = await page.locator('#wave').boundingBox();
    // A settled episode (not the last, which may still grow).
    const ev = s.events[s.events.length - 2];
    // Where a moment is on screen: on the span the waveform was last drawn
    // with (redrawn at most once a second while the session grows).
    const shownTo = () => page.evaluate(async () => (await import('/static/js/state.js')).shown().to);
    const xOf = (t, to) => box.x + (t / to) * box.width;
    // A redraw between reading the span and the click moves the episode a
    // little: then the click is made again.
    const fromBefore = async () => {
      const now = await pageState(page);
      return now.playing && Math.abs(now.playFromAt - Math.max(0, ev.start - 0.5)) < 1e-6;
    };
    await eventually('playback from before the episode', async () => {
      await page.mouse.click(xOf((ev.start + ev.end) / 2, await shownTo()), box.y + box.height / 2);
      return eventually('this click to play', fromBefore, 3000).then(() => true, () => false);
    }, 30000);

    // Midway between two episodes: from the loudest moment within reach,
    // not from any episode.
    const a = s.events[0];
    const b = s.events[1];
    const t = (a.end + b.start) / 2;
    const to = await shownTo();
    await page.mouse.click(xOf(t, to), box.y + box.height / 2);
    const reach = (9 / box.width) * to + 0.2;
    await eventually('playback near the click', async () => {
      const now = await pageState(page);
      return now.playing && Math.abs(now.playFromAt - t) <= reach &&
        Math.abs(now.playFromAt - (ev.start - 0.5)) > 1e-6;
    });
  } finally {
    await page.close();
  }
});

test('two loads of one session show the same clock times, from the service\'s start', async () => {
  const read = async () => {
    const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
    try {
      await page.goto(run.base + '/');
      return await eventually('clock times in the list', () => page.evaluate(async () => {
        const { state } = await import('/static/js/state.js');
        const rows = [...document.querySelectorAll('#episode-list button.episode')];
        if (rows.length < 3 || !state.status) return null;
        const texts = rows.map((b) => [Number(b.dataset.index), b.querySelector('.when').textContent]);
        return texts.every(([, w]) => /^\d{1,2}:\d\d:\d\d/.test(w)) ? { texts, events: state.events } : null;
      }));
    } finally {
      await page.close();
    }
  };
  const one = await read();
  await sleep(1300);
  const two = await read();
  const a = new Map(one.texts);
  let compared = 0;
  for (const [i, w] of two.texts) {
    if (!a.has(i) || i >= one.events.length - 1) continue; // the last may still grow
    assert.equal(w, a.get(i), `episode ${i}`);
    compared++;
  }
  assert.ok(compared >= 2, JSON.stringify({ one, two }));

  // And they are the service's: its start plus the episode's moment.
  const l = await run.api('/api/levels');
  const base = l.startedAt ?? (await run.api('/api/runs')).runs.find((r) => r.current).startedAt;
  const page = await run.browser.newPage();
  try {
    await page.goto(run.base + '/static/index.html');
    const want = await page.evaluate(({ base, start }) => new Date(Math.floor(base + start) * 1000)
      .toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' }),
    { base, start: one.events[0].start });
    assert.equal(a.get(0), want);
  } finally {
    await page.close();
  }
});
