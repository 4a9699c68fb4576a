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

// The page's episodes, in its state and its list, are the service's.
async function sameEpisodes(page) {
  const mine = await page.evaluate(async () => {
    const { state } = await import('/static/js/state.js');
    return { events: state.events, rows: document.querySelectorAll('#episode-list li').length };
  });
  const theirs = (await run.api('/api/events')).events;
  return mine.rows === theirs.length && JSON.stringify(mine.events) === JSON.stringify(theirs);
}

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
    // The page and the service agree on the episodes, each as it is now
    // (the stream sends the ones that changed).
    await eventually('the service\'s episodes', () => sameEpisodes(page));
  } finally {
    await page.close();
  }
});

// The page's streams, each of which can be made to miss what it is told
// (`deaf`) and to break off as a lost connection does.
function tapStreams() {
  const Real = window.EventSource;
  window.__streams = [];
  window.EventSource = class extends Real {
    constructor(...args) {
      super(...args);
      window.__streams.push(this);
    }
    addEventListener(name, fn, ...rest) {
      super.addEventListener(name, (e) => {
        if (!this.deaf || name === 'error') fn(e);
      }, ...rest);
    }
  };
}

test('after the stream broke off, the new stream gives the page the whole list again', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.addInitScript(tapStreams);
    // Only the stream can bring this page its episodes.
    await page.route('**/api/events*', (r) => r.fulfill({ status: 503, body: 'not here' }));
    await page.goto(run.base + '/');
    await eventually('the page filled from the stream', async () => (await pageState(page)).rows >= 1);
    // The page hears nothing while the service finds another bark, then
    // the connection breaks off.
    await page.evaluate(() => { window.__streams.at(-1).deaf = true; });
    const before = (await run.api('/api/events')).events.length;
    await eventually('a bark while the page was away', async () =>
      (await run.api('/api/events')).events.length > before, 12000);
    assert.equal(await page.evaluate(() => window.__streams.length), 1);
    assert.ok(!(await sameEpisodes(page)), 'the page missed the bark');
    await page.evaluate(() => {
      const es = window.__streams.at(-1);
      es.close();
      es.dispatchEvent(new Event('error'));
    });
    await eventually('the page\'s episodes whole again', async () =>
      (await page.evaluate(() => window.__streams.length)) === 2 && sameEpisodes(page), 30000);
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

// Requests for the picture, by path, and the bytes the picture stream
// brought the page so far (read from the browser's network events).
async function pictureTraffic(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/camera.jpg' || u.pathname === '/camera.mjpg') seen.push(u.pathname);
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const streams = new Set();
  let bytes = 0;
  cdp.on('Network.requestWillBeSent', (e) => {
    if (new URL(e.request.url).pathname === '/camera.mjpg') streams.add(e.requestId);
  });
  cdp.on('Network.dataReceived', (e) => {
    // As they came over the wire: an event's dataLength may repeat bytes an
    // earlier event brought.
    if (streams.has(e.requestId)) bytes += e.encodedDataLength;
  });
  return { seen, bytes: () => bytes };
}

const picture = (page) => page.evaluate(async () => {
  const { state } = await import('/static/js/state.js');
  const img = document.getElementById('picture');
  const src = img.getAttribute('src') || '';
  return { src, path: src && new URL(src, location.href).pathname, width: img.naturalWidth, hidden: img.hidden, at: state.pictureAt };
});

test('the picture comes over one stream: new pictures while idle, and no /camera.jpg', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    const traffic = await pictureTraffic(page);
    await page.goto(run.base + '/');
    const first = await eventually('the picture from the stream', async () => {
      const p = await picture(page);
      return p.path === '/camera.mjpg' && p.width === 640 && !p.hidden && p.at > 0 ? p : null;
    });
    traffic.seen.length = 0;
    const bytes = traffic.bytes();
    await sleep(3000);
    // The camera makes 2 pictures a second: each comes as one part.
    const now = await picture(page);
    assert.equal(now.src, first.src, 'the same stream');
    assert.equal(now.width, 640);
    assert.ok(now.at > first.at, 'the picture on screen is told as new');
    const size = (await (await fetch(run.base + '/camera.jpg')).arrayBuffer()).byteLength;
    assert.ok(traffic.bytes() - bytes >= 3 * size, `${traffic.bytes() - bytes} bytes for pictures of ${size}`);
    assert.deepEqual(traffic.seen, [], 'no picture requests while idle');
  } finally {
    await page.close();
  }
});

test('where the picture stream answers 404 the page fetches /camera.jpg', async () => {
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    const traffic = await pictureTraffic(page);
    await page.route('**/camera.mjpg*', (r) => r.fulfill({ status: 404, contentType: 'application/json', body: '{"detail":"Not Found"}' }));
    await page.goto(run.base + '/');
    await eventually('the picture stream tried', () => traffic.seen.includes('/camera.mjpg'));
    const shown = await eventually('a fetched picture', async () => {
      const p = await picture(page);
      return p.src.startsWith('blob:') && p.width === 640 && !p.hidden ? p : null;
    });
    // It goes on fetching each new picture, and tries the stream no more for now. A fetch that
    // was already on its way when the list was emptied may be the next picture shown, so wait
    // for a request made after that as well as for a new picture.
    traffic.seen.length = 0;
    await eventually('new pictures fetched', async () => {
      const p = await picture(page);
      return traffic.seen.includes('/camera.jpg') && p.src !== shown.src && p.src.startsWith('blob:') && p.width === 640;
    }, 10000);
    assert.ok(!traffic.seen.includes('/camera.mjpg'), traffic.seen.join(' '));
  } finally {
    await page.close();
  }
});

test('with the camera stopped the page holds no picture stream, and opens one when pictures come again', async () => {
  const capture = async (action) => {
    const r = await fetch(run.base + '/api/capture', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ action }),
    });
    assert.ok(r.ok, `${action}: ${r.status}`);
  };
  await capture('stop');
  const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await eventually('the camera stopped', async () => {
      const s = await run.api('/api/status');
      return !s.capturing && !s.cameraAvailable;
    });
    const traffic = await pictureTraffic(page);
    await page.goto(run.base + '/');
    await eventually('the page told of the stop', async () => (await page.textContent('#chip-capture')).includes('Stopped'));
    await sleep(2000);
    assert.ok(!traffic.seen.includes('/camera.mjpg'), traffic.seen.join(' '));
    await capture('start');
    await eventually('the picture from the stream again', async () => {
      const p = await picture(page);
      return p.path === '/camera.mjpg' && p.width === 640 && !p.hidden;
    }, 30000);
  } finally {
    await page.close();
    await capture('start').catch(() => {});
  }
});
