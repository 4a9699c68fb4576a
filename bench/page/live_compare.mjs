// Renderer CPU of pages idle on a live 24 h session, compared in the same
// run: each variant is a bench build's API server with a copy of the page,
// with or without the camera at 1 picture a second. Windows of `seconds`
// (30 or more: a bark every 30 s), in turn, `rounds` times.
// Usage: node bench/page/live_compare.mjs <seconds> <rounds> <name=build:static:camera|bare>...
//   static "bare": a page that only follows the stream's picture events and
//   fetches, decodes and swaps each picture (the picture path's floor);
//   "empty": an empty page (the renderer's own floor).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { EMPTY_PAGE, SETTLE_MS, VIEWPORT, benchService, launchChromium, sleep } from './harness.mjs';
import { restText } from './renderer_cpu.mjs';

const [seconds, rounds] = [Number(process.argv[2] || 30), Number(process.argv[3] || 2)];
const specs = process.argv.slice(4).map((a) => {
  const [name, rest] = a.split('=');
  const [build, stat, cam] = rest.split(':');
  return { name, build, stat, camera: cam === 'camera' };
});
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-bench-compare-'));

const BARE = `<!doctype html><html><body style="margin:0;background:#000">
<img id="p" style="width:100vw;height:100vh;object-fit:contain">
<script>
let shown = -1, busy = false;
const es = new EventSource('/api/live');
es.addEventListener('picture', async (e) => {
  const ts = JSON.parse(e.data).cameraTs;
  if (busy || ts === shown) return;
  busy = true;
  try {
    const r = await fetch('/camera.jpg?t=' + Date.now(), { cache: 'no-store' });
    const url = URL.createObjectURL(await r.blob());
    const img = new Image();
    img.src = url;
    await img.decode().catch(() => {});
    const p = document.getElementById('p');
    const old = p.src;
    p.src = url;
    if (old) URL.revokeObjectURL(old);
    shown = ts;
  } finally { busy = false; }
});
</script></body></html>`;

const { browser, close, measure } = await launchChromium();
const svcs = [];
try {
  for (const s of specs) {
    let dir = s.stat;
    if (dir === 'bare' || dir === 'empty') {
      const html = dir === 'bare' ? BARE : EMPTY_PAGE;
      dir = fs.mkdtempSync(path.join(tmp, `${dir}-`));
      fs.writeFileSync(path.join(dir, 'index.html'), html);
    }
    process.env.PAGE_STATIC = path.resolve(dir);
    s.svc = await benchService(path.resolve(s.build), tmp, s.camera);
    svcs.push(s.svc);
    s.cpu = [];
  }
  for (let r = 0; r < rounds; r++) {
    for (const s of specs) {
      const page = await browser.newPage({ viewport: VIEWPORT });
      await page.goto(s.svc.base + '/');
      await sleep(SETTLE_MS);
      const m = await measure(page, seconds);
      await page.close();
      s.cpu.push(m.cpu);
      s.rest = m.rest;
    }
  }
  console.log(`the page's renderer CPU, % of a core, ${rounds} windows of ${seconds} s each, in turn ` +
    '(and the rest of the browser in the last window):');
  for (const s of specs) {
    const mean = s.cpu.reduce((x, y) => x + y, 0) / s.cpu.length;
    console.log(`  ${s.name.padEnd(22)} mean ${mean.toFixed(2).padStart(5)}  (${s.cpu.map((x) => x.toFixed(2)).join(' ')}); ${restText(s.rest)}`);
  }
} finally {
  await close();
  for (const s of svcs) s.child.kill('SIGTERM');
  await sleep(500);
  fs.rmSync(tmp, { recursive: true, force: true });
}
