// Shared set-up of the browser tests: a real fenrow with the ALSA test
// microphone (a named pipe fed at real-time pace) and the test camera, and
// a headless Chromium with no traffic beyond the loopback.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  throw new Error('playwright-core is missing: run scripts/deps (npm install in tests/browser)');
}

export const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the test runs under ctest)`);
  return v;
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function eventually(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}: ${last}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// Mono float32 LE at 44100 Hz: quiet noise, plus a loud 440 Hz tone over
// each [start, end) of `loud` (seconds).
export function signal(seconds, loud) {
  const rate = 44100;
  const buf = Buffer.alloc(rate * seconds * 4);
  let seed = 1;
  for (let i = 0; i < rate * seconds; i++) {
    const t = i / rate;
    seed = (seed * 1103515245 + 12345) % 2147483648;
    let v = 0.01 * (seed / 2147483648 - 0.5);
    if (loud.some(([a, b]) => t >= a && t < b)) v += 0.6 * Math.sin(2 * Math.PI * 440 * t);
    buf.writeFloatLE(v, i * 4);
  }
  return buf;
}

// Starts the feeder, fenrow and Chromium; `stop()` ends them all.
export async function startAll({ signalBuf, extraEnv = {}, config = {} }) {
  const children = [];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-browser-'));
  const start = (cmd, args, childEnv, log) => {
    const out = fs.openSync(log, 'w');
    const child = spawn(cmd, args, { env: childEnv, stdio: ['ignore', out, out] });
    children.push(child);
    return child;
  };
  const support = path.join(dir, 'data', 'Fenrow');
  fs.mkdirSync(support, { recursive: true });
  fs.writeFileSync(path.join(support, 'config.json'), JSON.stringify(config));
  fs.writeFileSync(path.join(dir, 'signal.raw'), signalBuf);
  const fifo = path.join(dir, 'mic.fifo');
  execFileSync('mkfifo', [fifo]);
  fs.writeFileSync(
    path.join(dir, 'asound.conf'),
    fs.readFileSync(env('ASOUND_TEMPLATE'), 'utf8').replaceAll('@FIFO@', fifo),
  );
  fs.writeFileSync(path.join(dir, 'cameras'), 'TC0001 640x480@30 fixed Hall Camera\n');
  // The feeder first: the device cannot be opened without a writer.
  const feeder = start(env('MIC_FEEDER_PATH'), [fifo, path.join(dir, 'signal.raw'), '--loop'],
    process.env, path.join(dir, 'feeder.log'));
  const port = await freePort();
  const archive = path.join(dir, 'archive');
  const fenrow = start(env('FENROW_PATH'), [], {
    ...process.env,
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    FENROW_ARCHIVE: archive,
    FENROW_PORT: String(port),
    FENROW_OPEN_BROWSER: '0',
    FENROW_FPS: '2',
    ALSA_CONFIG_PATH: path.join(dir, 'asound.conf'),
    GST_REGISTRY: path.join(dir, 'registry.bin'),
    GST_PLUGIN_PATH: env('TESTCAM_PLUGIN_DIR'),
    BARKLINE_TESTCAM: path.join(dir, 'cameras'),
    ...extraEnv,
  }, path.join(dir, 'fenrow.log'));
  const base = `http://127.0.0.1:${port}`;
  await eventually('fenrow to serve', async () => {
    const r = await fetch(`${base}/api/status`);
    return r.ok && (await r.json()).capturing;
  });
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=user-gesture-required',
    ],
    env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_CACHE_HOME: path.join(dir, 'cache') },
  });
  const stop = async () => {
    await browser.close().catch(() => {});
    for (const c of children.reverse()) {
      if (c.exitCode === null && c.signalCode === null) {
        c.kill('SIGCONT');
        c.kill('SIGTERM');
        await Promise.race([new Promise((r) => c.once('exit', r)), sleep(10000)]);
        if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
      }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const api = async (p) => (await fetch(base + p)).json();
  return { dir, port, base, api, browser, feeder, fenrow, archive, stop };
}
