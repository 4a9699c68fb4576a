// The live page idle on a live session (a real fenrow with the test
// microphone and the test camera at 2 pictures a second), told by the
// service's stream against the same page polling (the stream route answered
// 404), in the same run: the renderer's CPU from /proc per second of wall
// time, and the requests and bytes a minute, with the pictures' own bytes.
// Usage (from the test build, which has the microphone feeder and the test
// camera): bench/page/live <build folder>
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { signal, startAll, sleep } from '../../tests/browser/support.mjs';
import { rendererCpu as rendererCpuUnder } from './renderer_cpu.mjs';

const require = createRequire(path.join(process.env.NODE_PATH || '.', 'x.js'));
const { chromium } = require('playwright-core');
const seconds = Number(process.argv[2] || 30);

const run = await startAll({ signalBuf: signal(8, [[2.0, 2.8], [5.5, 6.0]]) });
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-bench-chromium-'));
const server = await chromium.launchServer({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  env: { ...process.env, HOME: home },
});
const browser = await chromium.connect(server.wsEndpoint());

function rendererCpu() {
  return rendererCpuUnder(server.process().pid);
}

async function measure(stream) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  if (!stream) await page.route('**/api/live', (r) => r.fulfill({ status: 404, body: '{"detail":"Not Found"}' }));
  let counting = false;
  const seen = { requests: 0, bytes: 0, pictureBytes: 0 };
  page.on('requestfinished', async (r) => {
    if (!counting) return;
    if (r.url().startsWith('blob:')) return; // a picture already fetched, put on screen
    const u = new URL(r.url());
    if (u.pathname === '/api/live') return; // the stream's bytes are counted below
    const { responseBodySize, responseHeadersSize } = await r.sizes();
    seen.requests++;
    seen.paths = seen.paths || {};
    seen.paths[u.pathname] = (seen.paths[u.pathname] || 0) + 1;
    seen.bytes += responseBodySize + responseHeadersSize;
    if (u.pathname === '/camera.jpg') seen.pictureBytes += responseBodySize + responseHeadersSize;
  });
  // The stream's own bytes, as the page receives them.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  let streamBytes = 0;
  cdp.on('Network.dataReceived', (e) => {
    if (counting && streams.has(e.requestId)) streamBytes += e.encodedDataLength || e.dataLength;
  });
  const streams = new Set();
  cdp.on('Network.requestWillBeSent', (e) => {
    if (new URL(e.request.url).pathname === '/api/live') streams.add(e.requestId);
  });
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  await page.goto(run.base + '/');
  await sleep(5000);
  counting = true;
  const ma = await metrics();
  const a = { cpu: rendererCpu(), t: Date.now() };
  await sleep(seconds * 1000);
  const b = { cpu: rendererCpu(), t: Date.now() };
  const mb = await metrics();
  if (process.env.BENCH_PATHS) {
    const d = {};
    for (const k of ['TaskDuration', 'ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration', 'LayoutCount', 'RecalcStyleCount']) d[k] = +(mb[k] - ma[k]).toFixed(3);
    console.log(stream ? 'stream' : 'polling', JSON.stringify(d));
  }
  counting = false;
  await page.close();
  const wall = (b.t - a.t) / 1000;
  if (process.env.BENCH_PATHS) console.log(stream ? 'stream' : 'polling', JSON.stringify(seen.paths));
  const perMin = (v) => (v * 60) / wall;
  return {
    cpu: (100 * (b.cpu - a.cpu)) / wall,
    requests: perMin(seen.requests),
    bytes: perMin(seen.bytes + streamBytes),
    pictures: perMin(seen.pictureBytes),
  };
}

try {
  // Polling first, then told, then polling again: a machine that gets
  // busier or quieter during the run shows as two different polling rows.
  const polling = await measure(false);
  const told = await measure(true);
  const again = await measure(false);
  const row = (name, m) => console.log(
    `${name.padEnd(10)} renderer CPU ${m.cpu.toFixed(2).padStart(5)} % of a core; ` +
    `${m.requests.toFixed(0).padStart(4)} requests/min; ${(m.bytes / 1024).toFixed(0).padStart(6)} KiB/min ` +
    `(pictures ${(m.pictures / 1024).toFixed(0)} KiB/min, the rest ${((100 * (m.bytes - m.pictures)) / Math.max(1, m.pictures)).toFixed(1)} % of them)`);
  console.log(`The live page idle on a live session for ${seconds} s each, same run:`);
  row('stream', told);
  row('polling', polling);
  row('polling', again);
  const ref = (polling.cpu + again.cpu) / 2;
  console.log(`renderer CPU stream / polling: ${(told.cpu / Math.max(1e-9, ref)).toFixed(2)}`);
} finally {
  await browser.close();
  await server.close();
  fs.rmSync(home, { recursive: true, force: true });
  await run.stop();
}
