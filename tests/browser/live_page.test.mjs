// The live page in Chromium against a running fenrow with the ALSA test
// microphone and the test camera: picture, waveform, playback from a click,
// capture and camera controls, and the page under the public URL's host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the test runs under ctest)`);
  return v;
};
const FENROW = env('FENROW_PATH');
const MIC_FEEDER = env('MIC_FEEDER_PATH');
const ASOUND_TEMPLATE = env('ASOUND_TEMPLATE');
const TESTCAM_PLUGIN_DIR = env('TESTCAM_PLUGIN_DIR');
const ARTIFACTS = env('ARTIFACT_DIR');

const PUBLIC_HOST = 'rex.relay.example';
const SIGNAL_SECONDS = 8;
const BURST = [4.0, 4.6];  // a loud tone in every pass of the signal

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function eventually(what, fn, ms = 20000) {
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

// Quiet noise with one loud 440 Hz burst, mono float32 LE at 44100 Hz.
function signal() {
  const rate = 44100;
  const buf = Buffer.alloc(rate * SIGNAL_SECONDS * 4);
  let seed = 1;
  for (let i = 0; i < rate * SIGNAL_SECONDS; i++) {
    const t = i / rate;
    seed = (seed * 1103515245 + 12345) % 2147483648;
    let v = 0.01 * (seed / 2147483648 - 0.5);
    if (t >= BURST[0] && t < BURST[1]) v += 0.6 * Math.sin(2 * Math.PI * 440 * t);
    buf.writeFloatLE(v, i * 4);
  }
  return buf;
}

const children = [];
let dir;
let port;
let browser;
let fenrowLog;

function start(cmd, args, childEnv, log) {
  const out = fs.openSync(log, 'w');
  const child = spawn(cmd, args, { env: childEnv, stdio: ['ignore', out, out] });
  children.push(child);
  return child;
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-browser-'));
  const support = path.join(dir, 'data', 'Fenrow');
  fs.mkdirSync(support, { recursive: true });
  fs.writeFileSync(
    path.join(support, 'config.json'),
    JSON.stringify({ label: 'Flur', public_url: `https://${PUBLIC_HOST}`, share_code: 'PAW-7' }),
  );
  fs.writeFileSync(path.join(dir, 'signal.raw'), signal());
  const fifo = path.join(dir, 'mic.fifo');
  execFileSync('mkfifo', [fifo]);
  fs.writeFileSync(
    path.join(dir, 'asound.conf'),
    fs.readFileSync(ASOUND_TEMPLATE, 'utf8').replaceAll('@FIFO@', fifo),
  );
  // Two plugged-in test cameras.
  fs.writeFileSync(
    path.join(dir, 'cameras'),
    'TC0001 640x480@30 fixed Hall Camera\nTC0002 640x480@30 removable Garden Camera\n',
  );

  // The feeder first: the device cannot be opened without a writer.
  start(MIC_FEEDER, [fifo, path.join(dir, 'signal.raw'), '--loop'], process.env,
    path.join(dir, 'feeder.log'));

  port = await freePort();
  fenrowLog = path.join(dir, 'fenrow.log');
  start(FENROW, [], {
    ...process.env,
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    FENROW_ARCHIVE: path.join(dir, 'archive'),
    FENROW_PORT: String(port),
    FENROW_OPEN_BROWSER: '0',
    FENROW_FPS: '2',
    ALSA_CONFIG_PATH: path.join(dir, 'asound.conf'),
    GST_REGISTRY: path.join(dir, 'registry.bin'),
    GST_PLUGIN_PATH: TESTCAM_PLUGIN_DIR,
    BARKLINE_TESTCAM: path.join(dir, 'cameras'),
  }, fenrowLog);
  await eventually('fenrow to serve', async () => {
    const r = await fetch(`http://127.0.0.1:${port}/api/status`);
    return r.ok && (await r.json()).capturing;
  });

  fs.mkdirSync(ARTIFACTS, { recursive: true });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=user-gesture-required',
      // The public host and a rebinding attacker's host both lead to our loopback server.
      `--host-resolver-rules=MAP ${PUBLIC_HOST} 127.0.0.1, MAP evil.example 127.0.0.1`,
    ],
    // A fresh profile comes from playwright; nothing goes to the real home.
    env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_CACHE_HOME: path.join(dir, 'cache') },
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const c of children.reverse()) {
    if (c.exitCode === null && c.signalCode === null) {
      c.kill('SIGTERM');
      await Promise.race([new Promise((r) => c.once('exit', r)), sleep(10000)]);
      if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    }
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const base = () => `http://127.0.0.1:${port}`;
const api = async (p) => (await fetch(base() + p)).json();

// Painted pixels of the waveform canvas.
const paintedPixels = (page) => page.evaluate(() => {
  const c = document.getElementById('wave');
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
  return n;
});

test('picture, waveform and playback from a click', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const wavAnswers = [];
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/session.wav') {
      wavAnswers.push({ status: r.status(), range: r.request().headers().range || null });
    }
  });
  await page.goto(base() + '/');

  // The live picture from the test camera, decoded and shown.
  await eventually('the camera picture', () => page.evaluate(() => {
    const img = document.getElementById('picture');
    return !img.hidden && img.naturalWidth === 640 &&
      document.getElementById('camera-message').hidden;
  }));
  // The status line.
  await eventually('the status line', async () =>
    (await page.textContent('#status')).includes('Capturing'));
  const status = await page.textContent('#status');
  for (const text of ['Flur', 'Recording on', 'Share code PAW-7']) assert.ok(status.includes(text), status);
  assert.match(await page.textContent('#version'), /^v\d+\.\d+/);

  // A waveform with the burst in it, drawn on the canvas.
  await eventually('a loud stretch in the waveform', async () => {
    const l = await api('/api/levels');
    return l.duration > SIGNAL_SECONDS && Math.max(...l.waveform) > 0.3;
  }, 30000);
  await eventually('the waveform drawn', async () => (await paintedPixels(page)) > 2000);

  // Click the middle: playback starts at about half the session.
  const { duration } = await api('/api/levels');
  const box = await page.locator('#wave').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const playing = await eventually('the audio to play', () => page.evaluate(() => {
    const a = document.getElementById('audio');
    return !a.paused && a.readyState >= 3 && a.currentTime > 0 ? a.currentTime : 0;
  }));
  assert.ok(Math.abs(playing - duration / 2) < 2.5,
    `playing at ${playing} s, clicked at ${duration / 2} s of ${duration} s`);
  assert.ok(wavAnswers.some((a) => a.status === 206 && a.range && a.range.startsWith('bytes=')),
    JSON.stringify(wavAnswers));
  assert.ok(wavAnswers.every((a) => a.status === 206 || a.status === 200), JSON.stringify(wavAnswers));
  assert.ok(!(await page.isHidden('#player')));

  await page.screenshot({ path: path.join(ARTIFACTS, 'live-page.png') });
  await page.close();
});

test('stop and start capture, switch cameras', async () => {
  const page = await browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await page.goto(base() + '/');
  await eventually('the capture button', async () =>
    (await page.textContent('#capture-toggle')) === 'Stop capture');

  await page.click('#capture-toggle');
  await eventually('capture stopped', async () =>
    (await page.textContent('#capture-toggle')) === 'Start capture' &&
    (await page.textContent('#chip-capture')).includes('Stopped'));
  assert.equal((await api('/api/status')).capturing, false);
  // The camera's text replaces the live picture.
  await eventually('the stopped message', async () =>
    !(await page.isHidden('#camera-message')) &&
    (await page.textContent('#camera-text')) === 'Stopped');

  await page.click('#capture-toggle');
  await eventually('capture running', async () =>
    (await page.textContent('#capture-toggle')) === 'Stop capture');
  assert.equal((await api('/api/status')).capturing, true);

  // The picker lists both cameras; choosing the other one switches to it.
  await eventually('both cameras listed', async () =>
    (await page.locator('#camera-select option').allTextContents()).join('|')
      .includes('Garden Camera'));
  const current = (await api('/api/cameras')).currentName;
  const other = current === 'Garden Camera' ? 'Hall Camera' : 'Garden Camera';
  await page.selectOption('#camera-select', { label: other });
  await eventually(`the camera ${other}`, async () => {
    const s = await api('/api/status');
    return s.cameraName === other && s.cameraAvailable;
  });
  await page.screenshot({ path: path.join(ARTIFACTS, 'live-page-phone.png') });
  await page.close();
});

test('the page works under the public host and refuses a rebinding host', async () => {
  const page = await browser.newPage();
  await page.goto(`http://${PUBLIC_HOST}:${port}/`);
  await eventually('the status line', async () =>
    (await page.textContent('#chip-capture')).includes('Capturing'));
  // Its state-changing requests pass the origin check.
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/capture'));
  await page.click('#capture-toggle');
  assert.equal((await answer).status(), 200);
  await eventually('capture stopped', async () => (await api('/api/status')).capturing === false);
  await page.click('#capture-toggle');
  await eventually('capture running', async () => (await api('/api/status')).capturing === true);

  const rebinding = await page.goto(`http://evil.example:${port}/api/status`);
  assert.equal(rebinding.status(), 403);
  await page.close();
});
