// Where the live page's renderer spends its CPU, thread by thread (from
// /proc, no tracing), idle on a live 24 h session, beside an empty page.
// Usage: node bench/page/thread_cpu.mjs <bench build folder> [seconds] [camera|bare|both]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { EMPTY_PAGE, SETTLE_MS, VIEWPORT, benchService, launchChromium, sleep } from './harness.mjs';
import { pageRenderer, threadTimes as threads } from './renderer_cpu.mjs';

const [build, seconds, which] = [process.argv[2], Number(process.argv[3] || 20), process.argv[4] || 'bare'];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-bench-threads-'));
const { browser, close, server } = await launchChromium();

async function look(svc, name) {
  const page = await browser.newPage({ viewport: VIEWPORT });
  await page.goto(svc.base + '/');
  await sleep(SETTLE_MS);
  const pid = await pageRenderer(page, server.process().pid);
  const a = threads(pid);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const b = threads(pid);
  const wall = (Date.now() - t0) / 1000;
  await page.close();
  const rows = [];
  let total = 0;
  for (const [t, v] of b) {
    const d = (v.ns - (a.get(t)?.ns || 0)) / 1e6 / wall;
    const s = (v.slices - (a.get(t)?.slices || 0)) / wall;
    total += d;
    if (d > 0.01) rows.push([d, s, v.name]);
  }
  console.log(`== ${name}: ${(total / 10).toFixed(2)} % of a core`);
  for (const [d, s, n] of rows.sort((x, y) => y[0] - x[0])) console.log(`  ${d.toFixed(2).padStart(6)} ms/s ${s.toFixed(1).padStart(6)} runs/s  ${n}`);
}

const svcs = [];
try {
  const emptyDir = fs.mkdtempSync(path.join(tmp, 'empty-'));
  fs.writeFileSync(path.join(emptyDir, 'index.html'), EMPTY_PAGE);
  const empty = await benchService(build, tmp, false, emptyDir);
  svcs.push(empty);
  await look(empty, 'empty page');
  for (const cam of which === 'both' ? [false, true] : [which === 'camera']) {
    const s = await benchService(build, tmp, cam);
    svcs.push(s);
    await look(s, cam ? 'stream, 1 picture/s' : 'stream, no camera');
  }
} finally {
  await close();
  for (const s of svcs) s.child.kill('SIGTERM');
  await sleep(300);
  fs.rmSync(tmp, { recursive: true, force: true });
}
