// The live page's script, sampled: a V8 CPU profile of the page idle on a
// live 24 h session, self time by function.
// Usage: node bench/page/live_profile.mjs <bench build folder> [seconds] [camera|bare]
// PAGE_STATIC serves another copy of the page.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SETTLE_MS, VIEWPORT, benchService, launchChromium, sleep } from './harness.mjs';

const [build, seconds, which] = [process.argv[2], Number(process.argv[3] || 30), process.argv[4] || 'bare'];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-bench-profile-'));
const { browser, close } = await launchChromium();
const svc = await benchService(build, tmp, which === 'camera');
try {
  const page = await browser.newPage({ viewport: VIEWPORT });
  const cdp = await page.context().newCDPSession(page);
  await page.goto(svc.base + '/');
  await sleep(SETTLE_MS);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await cdp.send('Profiler.start');
  await sleep(seconds * 1000);
  const { profile } = await cdp.send('Profiler.stop');
  const dt = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const d = profile.timeDeltas[i + 1] ?? 0;
    dt.set(profile.samples[i], (dt.get(profile.samples[i]) || 0) + d);
  }
  const self = new Map();
  for (const n of profile.nodes) {
    const f = n.callFrame;
    const k = `${f.functionName || '(anonymous)'} ${path.basename(f.url || '')}:${f.lineNumber + 1}`;
    self.set(k, (self.get(k) || 0) + (dt.get(n.id) || 0));
  }
  console.log(`self time, ms per second over ${seconds} s:`);
  for (const [k, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 30)) {
    if (/^\(idle\)|^\(program\)/.test(k)) continue;
    console.log(`  ${(us / 1000 / seconds).toFixed(3).padStart(7)}  ${k}`);
  }
} finally {
  await close();
  svc.child.kill('SIGTERM');
  await sleep(300);
  fs.rmSync(tmp, { recursive: true, force: true });
}
