// The page told by the service over one stream instead of polling, and
// polling again where the stream cannot be opened. One fenrow whose test
// microphone barks twice every 8 s.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { env, eventually, signal, sleep, startAll } from './support.mjs';

const ARTIFACTS = env('ARTIFACT_DIR');

let run;
before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  run = await startAll({ signalBuf: signal(8, [[2.0, 2.8], [5.5, 6.0]]) });
  await eventually('a first episode', async () => (await run.api('/api/events')).events.length >= 1, 60000);
});

after(async () => {
  if (run) await run.stop();
});

const pageState = (page) => page.evaluate(async () => {
  const { state } = await import('/static/js/state.js');
  return {
    duration: state.duration,
    events: state.events.length,
    rows: document.querySelectorAll('#episode-list li').length,
    chip: document.getElementById('chip-capture').textContent,
  };
});

function apiRequests(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) seen.push(u.pathname);
  });
  return seen;
}

test('idle on a live session the page asks for nothing: the stream brings new sound and a new bark', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    const seen = apiRequests(page);
    await page.goto(run.base + '/');
    const first = await eventually('the page filled', async () => {
      const s = await pageState(page);
      return s.chip.includes('Capturing') && s.rows >= 1 && s.duration > 0 ? s : null;
    });
    await sleep(1000); // what loading asks for once
    seen.length = 0;
    const want = (await run.api('/api/events')).events.length + 1;
    // Two barks every 8 s: within 10 s the service finds another one.
    const later = await eventually('a new bark on the page', async () => {
      const s = await pageState(page);
      return s.rows >= want ? s : null;
    }, 12000);
    await eventually('the waveform growing', async () =>
      (await pageState(page)).duration > later.duration + 2, 10000);
    const polled = seen.filter((p) => ['/api/levels', '/api/status', '/api/events'].includes(p));
    assert.deepEqual(polled, [], `requests while idle: ${seen.join(' ')}`);
    // The page and the service agree on the episodes.
    await eventually('the service\'s episodes', async () =>
      (await pageState(page)).events === (await run.api('/api/events')).events.length);
  } finally {
    await page.close();
  }
});

test('without the stream the page polls, and says Unreachable when that fails too', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    const seen = apiRequests(page);
    await page.route('**/api/live', (r) => r.fulfill({ status: 404, contentType: 'application/json', body: '{"detail":"Not Found"}' }));
    await page.goto(run.base + '/');
    const first = await eventually('the page filled by polling', async () => {
      const s = await pageState(page);
      return s.chip.includes('Capturing') && s.rows >= 1 && s.duration > 0 ? s : null;
    });
    // It goes on: the waveform grows, read again and again.
    await eventually('the waveform growing', async () => (await pageState(page)).duration > first.duration + 2, 10000);
    assert.ok(seen.filter((p) => p === '/api/levels').length >= 2, seen.join(' '));
    assert.ok(seen.includes('/api/live'), seen.join(' '));

    // Neither the stream nor the routes answer: say so.
    await page.route('**/api/**', (r) => r.abort());
    await eventually('the unreachable state', async () =>
      (await page.textContent('#chip-capture')).includes('Unreachable') &&
      (await page.isDisabled('#capture-toggle')), 30000);
    // And back when the service answers again.
    await page.unroute('**/api/**');
    await eventually('capturing again', async () =>
      (await page.textContent('#chip-capture')).includes('Capturing'), 30000);
  } finally {
    await page.close();
  }
});
