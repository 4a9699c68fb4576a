// Renderer CPU of ways to show the camera's picture, same run, nothing else
// on the page: the pictures of the bench API server (test camera, 1 a
// second) relayed by a small server here, so that only the delivery differs:
//   fetch   told by a stream, fetch, decode, swap the <img> (the page's way)
//   mjpeg   one <img> on a multipart/x-mixed-replace stream, scaled to fill
//           by the style sheet (drawn anew at the window's size)
//   fitted  the same stream, the <img> at the picture's own size scaled by a
//           transform (the compositor scales it; the page's way)
//   native  the same stream at the picture's own size, not scaled
//   bitmap  told by a stream, fetch, createImageBitmap, draw on a canvas
//   empty   no picture at all: the renderer's own floor
// Usage: node bench/page/picture_paths.mjs <bench build folder> [seconds] [rounds]
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { EMPTY_PAGE, SETTLE_MS, VIEWPORT, benchService, launchChromium, sleep } from './harness.mjs';
import { restText } from './renderer_cpu.mjs';

const [build, seconds, rounds] = [process.argv[2], Number(process.argv[3] || 20), Number(process.argv[4] || 2)];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-bench-pictures-'));
const FILL = 'position:fixed;inset:0;width:100vw;height:100vh;object-fit:contain;background:#000';

const TOLD = `const es = new EventSource('/live'); let busy = false;
es.addEventListener('picture', async () => { if (busy) return; busy = true;
  try { const r = await fetch('/pic.jpg?t=' + Date.now(), { cache: 'no-store' }); await show(await r.blob()); }
  finally { busy = false; } });`;
const PAGES = {
  fetch: `<img id="p" style="${FILL}"><script>
async function show(blob) { const url = URL.createObjectURL(blob); const img = new Image(); img.src = url;
  await img.decode().catch(() => {}); const p = document.getElementById('p'); const old = p.src; p.src = url;
  if (old) URL.revokeObjectURL(old); }
${TOLD}</script>`,
  mjpeg: `<img id="p" style="${FILL}" src="/pic.mjpg">`,
  fitted: `<img id="p" style="position:fixed;left:50%;top:50%;width:640px;height:480px;will-change:transform;
    transform:translate(-50%,-50%) scale(1.6667)" src="/pic.mjpg">`,
  native: `<img id="p" style="position:fixed;left:0;top:0;width:640px;height:480px" src="/pic.mjpg">`,
  bitmap: `<canvas id="c" style="${FILL}"></canvas><script>
const c = document.getElementById('c'); const g = c.getContext('2d');
async function show(blob) { const b = await createImageBitmap(blob);
  if (c.width !== b.width) { c.width = b.width; c.height = b.height; } g.drawImage(b, 0, 0); b.close(); }
${TOLD}</script>`,
  empty: '',
};

const svc = await benchService(build, tmp, true);
let latest = null;
const sse = new Set();
const mjpeg = new Set();
const poll = setInterval(async () => {
  try {
    const r = await fetch(svc.base + '/camera.jpg');
    if (!r.ok) return;
    const b = Buffer.from(await r.arrayBuffer());
    if (latest && b.equals(latest)) return;
    latest = b;
    for (const res of sse) res.write('event: picture\ndata: {}\n\n');
    for (const res of mjpeg) {
      res.write(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${b.length}\r\n\r\n`);
      res.write(b);
      res.write('\r\n');
    }
  } catch (e) {
    // the next one
  }
}, 100);
const server = http.createServer((req, res) => {
  const u = new URL(req.url, 'http://x');
  const page = PAGES[u.pathname.slice(1)];
  if (page !== undefined) return res.end(EMPTY_PAGE.replace('</body>', () => `${page}</body>`));
  if (u.pathname === '/pic.jpg') {
    res.writeHead(200, { 'content-type': 'image/jpeg', 'cache-control': 'no-store' });
    return res.end(latest);
  }
  if (u.pathname === '/live') {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
    sse.add(res);
    return req.on('close', () => sse.delete(res));
  }
  if (u.pathname === '/pic.mjpg') {
    res.writeHead(200, { 'content-type': 'multipart/x-mixed-replace; boundary=frame', 'cache-control': 'no-store' });
    mjpeg.add(res);
    return req.on('close', () => mjpeg.delete(res));
  }
  res.writeHead(404).end();
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const { browser, close, measure } = await launchChromium();
try {
  const cpu = Object.fromEntries(Object.keys(PAGES).map((k) => [k, []]));
  const rest = {};
  for (let r = 0; r < rounds; r++) {
    for (const name of Object.keys(PAGES)) {
      const page = await browser.newPage({ viewport: VIEWPORT });
      await page.goto(`${base}/${name}`);
      await sleep(SETTLE_MS);
      const m = await measure(page, seconds);
      await page.close();
      cpu[name].push(m.cpu);
      rest[name] = m.rest;
    }
  }
  console.log(`the page's renderer CPU, % of a core, pictures at 1 a second, ${rounds} windows of ${seconds} s each, ` +
    'in turn (and the rest of the browser in the last window):');
  for (const [name, v] of Object.entries(cpu)) {
    const mean = v.reduce((x, y) => x + y, 0) / v.length;
    console.log(`  ${name.padEnd(8)} mean ${mean.toFixed(2).padStart(5)}  (${v.map((x) => x.toFixed(2)).join(' ')}); ${restText(rest[name])}`);
  }
} finally {
  clearInterval(poll);
  for (const res of [...sse, ...mjpeg]) res.destroy();
  server.close();
  await close();
  svc.child.kill('SIGTERM');
  await sleep(300);
  fs.rmSync(tmp, { recursive: true, force: true });
}
