// What the page benchmarks share: a headless Chromium whose page renderers'
// CPU can be read (renderer_cpu.mjs), the bench API server over 24 h of
// history, and an empty page: the renderer's own floor, measured in the same
// run as the page.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { measureWindow } from './renderer_cpu.mjs';

const require = createRequire(path.join(process.env.NODE_PATH || '.', 'x.js'));
export const { chromium } = require('playwright-core');
export const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const EMPTY_PAGE = '<!doctype html><html><body style="margin:0"></body></html>';
// Every page opens in a window of this size and settles this long first.
export const VIEWPORT = { width: 1280, height: 800 };
export const SETTLE_MS = 5000;

// A browser of its own (own profile folder); measure(page, seconds) is the
// CPU of the page's renderer over the next `seconds`, as % of a core, with
// the rest of the browser's beside it; close() ends it and removes its
// profile.
export async function launchChromium() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-bench-chromium-'));
  const server = await chromium.launchServer({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    env: { ...process.env, HOME: home },
  });
  const browser = await chromium.connect(server.wsEndpoint());
  const close = async () => {
    await browser.close();
    await server.close();
    fs.rmSync(home, { recursive: true, force: true });
  };
  return { server, browser, close, measure: (page, seconds) => measureWindow(page, server.process().pid, seconds, sleep) };
}

// The API over 24 h of history, in a home folder under `tmp`; `camera` runs
// the test camera at 1 picture a second. `page` (or PAGE_STATIC) serves
// another copy of the page. `barks` collects the wall-clock times (ms) at
// which the server says a bark's first loud value entered its history.
export async function benchService(build, tmp, camera, page = process.env.PAGE_STATIC || path.join(root, 'static')) {
  const home = fs.mkdtempSync(path.join(tmp, 'svc-'));
  fs.writeFileSync(path.join(home, 'cameras'), 'TC0001 640x480@30 fixed Hall Camera\n');
  const env = { ...process.env, BENCH_LIVE: '1', BENCH_STATIC: page, HOME: home,
    XDG_CACHE_HOME: path.join(home, 'cache'), GST_REGISTRY: path.join(home, 'registry.bin'),
    GST_PLUGIN_PATH: path.join(build, 'gst-plugins'), BARKLINE_TESTCAM: path.join(home, 'cameras') };
  if (camera) Object.assign(env, { BENCH_CAMERA: '1', BENCH_FPS: '1' });
  const child = spawn(path.join(build, 'bench/http/http_levels_server'), [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const svc = { child, barks: [], base: null };
  await new Promise((resolve, reject) => {
    child.once('exit', () => reject(new Error('the bench service ended')));
    lines.on('line', (line) => {
      const [word, t] = line.split(' ');
      if (word === 'bark') svc.barks.push(Number(t) * 1000);
      else if (!svc.base && /^\d+$/.test(line.trim())) {
        svc.base = `http://127.0.0.1:${line.trim()}`;
        resolve();
      }
    });
  });
  if (camera) {
    // The first picture before the page opens.
    for (let i = 0; i < 100; i++) {
      if ((await fetch(svc.base + '/camera.jpg')).ok) break;
      await sleep(100);
    }
  }
  return svc;
}
