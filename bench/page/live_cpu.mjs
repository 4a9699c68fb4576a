// The live page idle on a live 24 h session (432,000 history values, a
// session going on with a bark every half minute), in the same run:
//   - renderer CPU told by the service's stream, with the camera at a real
//     camera's default rate (1 picture a second) and without a camera, against
//     the same page polling (the stream route answered 404) with the camera;
//   - requests and bytes a minute, with the pictures' own bytes;
//   - how soon a new bark shows: from the moment its first loud value enters
//     the service's history to its episode in the page's list, painted.
// Usage: bench/page/live <bench build folder> [seconds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { benchService, launchChromium, sleep } from './harness.mjs';

const [build, seconds] = [process.argv[2], Number(process.argv[3] || 30)];
const barks = Number(process.env.BARKS || 8);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-bench-live-page-'));

const withCamera = await benchService(build, tmp, true);
const noCamera = await benchService(build, tmp, false);
const { browser, close, rendererCpu } = await launchChromium();

// Each episode added to the list: when it entered the DOM and when the
// frame showing it was painted (the next animation frame's start).
function watchList() {
  window.__shown = [];
  addEventListener('DOMContentLoaded', () => {
    const list = document.getElementById('episode-list');
    new MutationObserver((records) => {
      if (!records.some((r) => r.addedNodes.length)) return;
      const dom = performance.timeOrigin + performance.now();
      requestAnimationFrame(() => requestAnimationFrame((t) =>
        window.__shown.push({ dom, painted: performance.timeOrigin + t })));
    }).observe(list, { childList: true });
  });
}

async function openPage(svc, stream) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  if (!stream) await page.route('**/api/live', (r) => r.fulfill({ status: 404, body: '{"detail":"Not Found"}' }));
  await page.addInitScript(watchList);
  // The stream's own bytes, as the page receives them (`counting` on).
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const streams = new Set();
  page.streamBytes = 0;
  page.counting = false;
  cdp.on('Network.requestWillBeSent', (e) => {
    if (new URL(e.request.url).pathname === '/api/live') streams.add(e.requestId);
  });
  cdp.on('Network.dataReceived', (e) => {
    if (page.counting && streams.has(e.requestId)) page.streamBytes += e.encodedDataLength || e.dataLength;
  });
  await page.goto(svc.base + '/');
  await sleep(5000);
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
    if (u.pathname === '/api/live') return; // the stream's bytes are counted below
    const { responseBodySize, responseHeadersSize } = await r.sizes();
    seen.requests++;
    seen.bytes += responseBodySize + responseHeadersSize;
    if (u.pathname === '/camera.jpg') seen.pictureBytes += responseBodySize + responseHeadersSize;
  });
  counting = page.counting = true;
  const a = { cpu: rendererCpu(), t: Date.now() };
  await sleep(seconds * 1000);
  const b = { cpu: rendererCpu(), t: Date.now() };
  counting = page.counting = false;
  const streamBytes = page.streamBytes;
  await page.close();
  const wall = (b.t - a.t) / 1000;
  const perMin = (v) => (v * 60) / wall;
  return {
    cpu: (100 * (b.cpu - a.cpu)) / wall,
    requests: perMin(seen.requests),
    bytes: perMin(seen.bytes + streamBytes),
    pictures: perMin(seen.pictureBytes),
  };
}

// Barks fed one by one; for each, from its first loud value in the service
// to its episode painted on the page.
async function latency(svc) {
  const page = await openPage(svc, true);
  const out = [];
  for (let k = 0; k < barks; k++) {
    const before = svc.barks.length;
    svc.child.kill('SIGUSR1');
    await sleep(4000);
    const at = svc.barks[before];
    const shown = await page.evaluate(() => window.__shown);
    const s = shown.find((x) => x.dom >= at);
    if (at !== undefined && s) out.push({ dom: s.dom - at, painted: s.painted - at });
  }
  await page.close();
  return out;
}

try {
  // Polling first and last: a machine that gets busier or quieter during the
  // run shows as two different polling rows.
  const polling = await measure(withCamera, false);
  const told = await measure(withCamera, true);
  const toldBare = await measure(noCamera, true);
  const again = await measure(withCamera, false);
  const shows = await latency(withCamera);
  const row = (name, m) => console.log(
    `${name.padEnd(26)} renderer CPU ${m.cpu.toFixed(2).padStart(5)} % of a core; ` +
    `${m.requests.toFixed(0).padStart(4)} requests/min; ${(m.bytes / 1024).toFixed(0).padStart(6)} KiB/min` +
    (m.pictures > 0 ? ` (pictures ${(m.pictures / 1024).toFixed(0)} KiB/min, the rest ` +
      `${((100 * (m.bytes - m.pictures)) / m.pictures).toFixed(1)} % of them)` : ''));
  console.log(`The live page idle on a live 24 h session for ${seconds} s each, same run:`);
  row('stream, 1 picture/s', told);
  row('stream, no camera', toldBare);
  row('polling, 1 picture/s', polling);
  row('polling, 1 picture/s', again);
  const ref = (polling.cpu + again.cpu) / 2;
  console.log(`renderer CPU stream / polling: ${(told.cpu / Math.max(1e-9, ref)).toFixed(2)}; ` +
    `the pictures' share of the stream's: ${(told.cpu - toldBare.cpu).toFixed(2)} % of a core (goal: stream <= 0.5 %)`);
  const ms = (v) => v.map((x) => x.toFixed(0)).join(' ');
  const med = (v) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)];
  if (shows.length) {
    console.log(`a new bark, first loud value in the service -> its episode on the page, ${shows.length} of ${barks} barks (ms):`);
    console.log(`  in the DOM: median ${med(shows.map((s) => s.dom)).toFixed(0)}, max ${Math.max(...shows.map((s) => s.dom)).toFixed(0)} (${ms(shows.map((s) => s.dom))})`);
    console.log(`  painted:    median ${med(shows.map((s) => s.painted)).toFixed(0)}, max ${Math.max(...shows.map((s) => s.painted)).toFixed(0)} (goal <= 500)`);
  } else {
    console.log('a new bark: no episode seen on the page');
    process.exitCode = 1;
  }
} finally {
  await close();
  for (const svc of [withCamera, noCamera]) svc.child.kill('SIGTERM');
  await sleep(500);
  fs.rmSync(tmp, { recursive: true, force: true });
}
