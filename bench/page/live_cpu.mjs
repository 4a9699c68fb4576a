// The live page idle on a live 24 h session (432,000 history values, a
// session going on with a bark every half minute), in the same run:
//   - the page's renderer CPU told by the service's stream, with the camera
//     at a real camera's default rate (1 picture a second) and without a
//     camera, against the same page polling (the stream route answered 404)
//     with the camera, and an empty page (the renderer's own floor);
//   - requests and bytes a minute, with the pictures' own bytes;
//   - how soon a new bark shows: from the moment its first loud value enters
//     the service's history to its episode in the page's list, painted.
// With BEFORE_STATIC naming another copy of the page's static folder (the
// page before a change), that page is measured too, against the same server
// in the same run.
// Usage: bench/page/live <bench build folder> [seconds]; WINDOWS=<n> windows
// of each told page and of the empty page (2).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { EMPTY_PAGE, SETTLE_MS, VIEWPORT, benchService, launchChromium, sleep } from './harness.mjs';
import { restText } from './renderer_cpu.mjs';

const [build, seconds] = [process.argv[2], Number(process.argv[3] || 30)];
const barks = Number(process.env.BARKS || 8);
// Windows of each told page and of the empty page, in turn (one varies by
// about ±0.15 % of a core).
const windows = Number(process.env.WINDOWS || 2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-bench-live-page-'));

const withCamera = await benchService(build, tmp, true);
const noCamera = await benchService(build, tmp, false);
const before = process.env.BEFORE_STATIC;
const beforeCamera = before ? await benchService(build, tmp, true, before) : null;
const beforeBare = before ? await benchService(build, tmp, false, before) : null;
const emptyDir = fs.mkdtempSync(path.join(tmp, 'empty-'));
fs.writeFileSync(path.join(emptyDir, 'index.html'), EMPTY_PAGE);
const empty = await benchService(build, tmp, false, emptyDir);
const { browser, close, measure: measureCpu } = await launchChromium();

// Each episode added to the list: when it entered the DOM and when the
// frame showing it was painted (the next animation frame's start).
function watchList() {
  window.__shown = [];
  addEventListener('DOMContentLoaded', () => {
    const list = document.getElementById('episode-list');
    if (!list) return; // the empty page
    new MutationObserver((records) => {
      if (!records.some((r) => r.addedNodes.length)) return;
      const dom = performance.timeOrigin + performance.now();
      requestAnimationFrame(() => requestAnimationFrame((t) =>
        window.__shown.push({ dom, painted: performance.timeOrigin + t })));
    }).observe(list, { childList: true });
  });
}

async function openPage(svc, stream) {
  const page = await browser.newPage({ viewport: VIEWPORT });
  if (!stream) await page.route('**/api/live', (r) => r.fulfill({ status: 404, body: '{"detail":"Not Found"}' }));
  await page.addInitScript(watchList);
  // The streams' own bytes, as the page receives them (`counting` on): the
  // event stream's, and the picture stream's, which are the pictures.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const streams = new Map();
  page.streamBytes = 0;
  page.pictureStreamBytes = 0;
  page.counting = false;
  cdp.on('Network.requestWillBeSent', (e) => {
    const p = new URL(e.request.url).pathname;
    if (p === '/api/live' || p === '/camera.mjpg') streams.set(e.requestId, p);
  });
  cdp.on('Network.dataReceived', (e) => {
    if (!page.counting || !streams.has(e.requestId)) return;
    // The bytes as they came over the wire. An event may carry data that
    // came with an earlier one (encodedDataLength 0): its dataLength counts
    // those bytes a second time.
    const n = e.encodedDataLength;
    if (streams.get(e.requestId) === '/camera.mjpg') page.pictureStreamBytes += n;
    else page.streamBytes += n;
  });
  await page.goto(svc.base + '/');
  await sleep(SETTLE_MS);
  return page;
}

async function measure(svc, stream) {
  const page = await openPage(svc, stream);
  let counting = false;
  const seen = { requests: 0, bytes: 0, pictureBytes: 0 };
  page.on('requestfinished', async (r) => {
    if (!counting) return;
    if (r.url().startsWith('blob:')) return; // a picture already fetched, put on screen
    const u = new URL(r.url());
    if (u.pathname === '/api/live' || u.pathname === '/camera.mjpg') return; // streams: counted below
    const { responseBodySize, responseHeadersSize } = await r.sizes();
    seen.requests++;
    seen.bytes += responseBodySize + responseHeadersSize;
    if (u.pathname === '/camera.jpg') seen.pictureBytes += responseBodySize + responseHeadersSize;
  });
  counting = page.counting = true;
  const t0 = Date.now();
  const cpu = await measureCpu(page, seconds);
  const wall = (Date.now() - t0) / 1000;
  counting = page.counting = false;
  const streamBytes = page.streamBytes + page.pictureStreamBytes;
  const pictureStreamBytes = page.pictureStreamBytes;
  await page.close();
  const perMin = (v) => (v * 60) / wall;
  return {
    cpu: cpu.cpu,
    rest: cpu.rest,
    requests: perMin(seen.requests),
    bytes: perMin(seen.bytes + streamBytes),
    pictures: perMin(seen.pictureBytes + pictureStreamBytes),
  };
}

// Barks fed one by one; for each, from its first loud value in the service
// to its episode painted on the page. The service barks by itself every
// half minute (1300 blocks of 23.2 ms); a bark fed within seconds of that one
// joins its episode and adds no row, so each is fed clear of it.
const OWN_PERIOD_MS = (1300 * 1024 * 1000) / 44100;
async function latency(svc) {
  const page = await openPage(svc, true);
  const out = [];
  const fed = [];
  for (let k = 0; k < barks; k++) {
    const own = svc.barks.filter((t) => !fed.some((f) => t >= f - 50 && t < f + 1500));
    if (own.length) {
      const last = own[own.length - 1];
      const next = last + Math.ceil((Date.now() - last) / OWN_PERIOD_MS) * OWN_PERIOD_MS;
      const prev = next - OWN_PERIOD_MS;
      if (Date.now() < prev + 5000) await sleep(prev + 5000 - Date.now());
      else if (Date.now() > next - 5000) await sleep(next + 5000 - Date.now());
    }
    const sent = Date.now();
    fed.push(sent);
    svc.child.kill('SIGUSR1');
    await sleep(4000);
    const at = svc.barks.find((t) => t >= sent - 50 && t < sent + 1500);
    const shown = await page.evaluate(() => window.__shown);
    const s = at === undefined ? undefined : shown.find((x) => x.dom >= at);
    if (s) out.push({ dom: s.dom - at, painted: s.painted - at });
    else {
      // Said, so that a bark not seen can be told from one not fed.
      const rows = shown.slice(-3).map((x) => (x.dom - (at ?? sent)).toFixed(0)).join(' ');
      console.log(`bark ${k + 1} not seen: ${at === undefined ? 'the service told of no bark' : `last rows at ${rows} ms from it`}`);
    }
  }
  await page.close();
  return out;
}

try {
  // Polling first and last: a machine that gets busier or quieter during the
  // run shows as two different polling rows.
  const polling = await measure(withCamera, false);
  const runs = { told: [], toldBare: [], floor: [], earlier: [], earlierBare: [] };
  for (let w = 0; w < windows; w++) {
    runs.told.push(await measure(withCamera, true));
    runs.toldBare.push(await measure(noCamera, true));
    if (before) {
      runs.earlier.push(await measure(beforeCamera, true));
      runs.earlierBare.push(await measure(beforeBare, true));
    }
    runs.floor.push(await measure(empty, true));
  }
  const again = await measure(withCamera, false);
  // Each told figure: the mean of its windows, each window's CPU listed.
  const mean = (list) => {
    if (!list.length) return null;
    const m = { windows: list.map((x) => x.cpu), rest: list[list.length - 1].rest };
    for (const k of ['cpu', 'requests', 'bytes', 'pictures']) m[k] = list.reduce((a, x) => a + x[k], 0) / list.length;
    return m;
  };
  const [told, toldBare, floor, earlier, earlierBare] =
    ['told', 'toldBare', 'floor', 'earlier', 'earlierBare'].map((k) => mean(runs[k]));
  const shows = await latency(withCamera);
  const showsBefore = before ? await latency(beforeCamera) : null;
  const row = (name, m) => console.log(
    `${name.padEnd(28)} renderer CPU ${m.cpu.toFixed(2).padStart(5)} % of a core` +
    (m.windows ? ` (${m.windows.map((x) => x.toFixed(2)).join(' ')})` : '') + '; ' +
    `${m.requests.toFixed(0).padStart(4)} requests/min; ${(m.bytes / 1024).toFixed(0).padStart(6)} KiB/min` +
    (m.pictures > 0 ? ` (pictures ${(m.pictures / 1024).toFixed(0)} KiB/min, the rest ` +
      `${((100 * (m.bytes - m.pictures)) / m.pictures).toFixed(1)} % of them)` : '') +
    `\n${''.padEnd(29)}rest of the browser: ${restText(m.rest)}`);
  console.log(`The live page idle on a live 24 h session, windows of ${seconds} s, same run ` +
    `(the page's renderer only, % of a core; ${windows} windows of each told page and of the empty page):`);
  row('stream, 1 picture/s', told);
  row('stream, no camera', toldBare);
  if (before) {
    row('before: stream, 1 picture/s', earlier);
    row('before: stream, no camera', earlierBare);
  }
  row('polling, 1 picture/s', polling);
  row('polling, 1 picture/s', again);
  row('an empty page (the floor)', floor);
  const ref = (polling.cpu + again.cpu) / 2;
  console.log(`renderer CPU stream / polling: ${(told.cpu / Math.max(1e-9, ref)).toFixed(2)}; ` +
    `the pictures' share of the stream's: ${(told.cpu - toldBare.cpu).toFixed(2)} % of a core; ` +
    `above the floor: ${(told.cpu - floor.cpu).toFixed(2)} with the camera, ${(toldBare.cpu - floor.cpu).toFixed(2)} without ` +
    `(goal: stream <= 0.5 %: ${told.cpu <= 0.5 ? 'met' : 'not met'})`);
  const ms = (v) => v.map((x) => x.toFixed(0)).join(' ');
  const med = (v) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)];
  const barkRows = (label, seen) => {
    if (!seen.length) {
      console.log(`${label}a new bark: no episode seen on the page`);
      process.exitCode = 1;
      return;
    }
    console.log(`${label}a new bark, first loud value in the service -> its episode on the page, ${seen.length} of ${barks} barks (ms):`);
    console.log(`  in the DOM: median ${med(seen.map((s) => s.dom)).toFixed(0)}, max ${Math.max(...seen.map((s) => s.dom)).toFixed(0)} (${ms(seen.map((s) => s.dom))})`);
    console.log(`  painted:    median ${med(seen.map((s) => s.painted)).toFixed(0)}, max ${Math.max(...seen.map((s) => s.painted)).toFixed(0)} (goal <= 500)`);
  };
  barkRows('', shows);
  if (before) barkRows('before: ', showsBefore);
} finally {
  await close();
  for (const svc of [withCamera, noCamera, beforeCamera, beforeBare, empty]) if (svc) svc.child.kill('SIGTERM');
  await sleep(500);
  fs.rmSync(tmp, { recursive: true, force: true });
}
