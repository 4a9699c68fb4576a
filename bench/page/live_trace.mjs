// Where the live page's renderer spends its time, idle on a live 24 h session:
// a Chromium trace and the page's own counters (layouts, style recalcs,
// paints, task time) over one window, with the camera at 1 picture a second
// and without one.
// Usage: node bench/page/live_trace.mjs <bench build folder> [seconds] [camera|bare|both]
// PAGE_STATIC serves another copy of the page; TRACE_OUT=<prefix> keeps the traces.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SETTLE_MS, VIEWPORT, benchService, launchChromium, sleep } from './harness.mjs';

const [build, seconds, which] = [process.argv[2], Number(process.argv[3] || 10), process.argv[4] || 'both'];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'barkline-bench-live-trace-'));

const service = (camera) => benchService(build, tmp, camera);
const { browser, close, measure } = await launchChromium();

const METRICS = ['TaskDuration', 'ScriptDuration', 'LayoutCount', 'LayoutDuration', 'RecalcStyleCount',
  'RecalcStyleDuration', 'LayoutObjects', 'Nodes'];

async function trace(svc, name) {
  const page = await browser.newPage({ viewport: VIEWPORT });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(svc.base + '/');
  await sleep(SETTLE_MS);
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const chunks = [];
  cdp.on('Tracing.dataCollected', (e) => chunks.push(...e.value));
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  // NO_TRACE=1: the counters and the CPU only (the trace itself costs some).
  const tracing = !process.env.NO_TRACE;
  if (tracing) await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['toplevel', 'blink', 'cc', 'viz', 'devtools.timeline', 'v8', 'loading',
      'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame'] },
  });
  const a = await metrics();
  const cpu = await measure(page, seconds);
  const b = await metrics();
  if (tracing) {
    await cdp.send('Tracing.end');
    await done;
  }
  await page.close();
  if (process.env.TRACE_OUT) fs.writeFileSync(`${process.env.TRACE_OUT}-${name}.json`, JSON.stringify(chunks));
  console.log(`== ${name}: ${seconds} s, renderer CPU (from /proc${tracing ? ', traced' : ''}) ${cpu.cpu.toFixed(2)} % of a core; page counters per second`);
  for (const m of METRICS) {
    const d = (b[m] - a[m]) / seconds;
    console.log(`  ${m.padEnd(20)} ${m.endsWith('Duration') ? (d * 1000).toFixed(2) + ' ms/s' : d.toFixed(2)}`);
  }
  // Renderer threads: thread time of the outermost slices, and the heaviest
  // slices by thread time (self not separated: nested names add up).
  const threads = new Map();
  const procs = new Map();
  for (const e of chunks) {
    if (e.ph === 'M' && e.name === 'thread_name') threads.set(`${e.pid}:${e.tid}`, e.args.name);
    if (e.ph === 'M' && e.name === 'process_labels') procs.set(e.pid, e.args.labels);
    if (e.ph === 'M' && e.name === 'process_name') procs.set(e.pid, (procs.get(e.pid) || '') + e.args.name);
  }
  const perThread = new Map();
  const perName = new Map();
  const stacks = new Map();
  for (const e of chunks.filter((x) => x.ph === 'X' || x.ph === 'B' || x.ph === 'E').sort((x, y) => x.ts - y.ts)) {
    const key = `${e.pid}:${e.tid}`;
    const th = `${(procs.get(e.pid) || e.pid)}/${threads.get(key) || e.tid}`;
    if (!/Renderer/i.test(th)) continue;
    if (e.ph !== 'X') continue;
    const st = stacks.get(key) || [];
    while (st.length && st[st.length - 1] <= e.ts) st.pop();
    const t = (e.tdur ?? e.dur ?? 0) / 1000;
    if (!st.length) perThread.set(th, (perThread.get(th) || 0) + t);
    st.push(e.ts + (e.dur || 0));
    stacks.set(key, st);
    const n = `${threads.get(key) || e.tid}: ${e.name}`;
    const v = perName.get(n) || { ms: 0, n: 0 };
    v.ms += t;
    v.n++;
    perName.set(n, v);
  }
  console.log('  renderer threads, outermost slices (ms of thread time per second):');
  for (const [th, ms] of [...perThread].sort((x, y) => y[1] - x[1]).slice(0, 8)) console.log(`    ${(ms / seconds).toFixed(2).padStart(7)}  ${th}`);
  console.log('  heaviest slices (ms/s, count/s):');
  for (const [n, v] of [...perName].sort((x, y) => y[1].ms - x[1].ms).slice(0, 28)) {
    console.log(`    ${(v.ms / seconds).toFixed(2).padStart(7)} ${(v.n / seconds).toFixed(1).padStart(6)}  ${n}`);
  }
}

const svcs = [];
try {
  if (which !== 'bare') {
    const s = await service(true);
    svcs.push(s);
    await trace(s, 'stream, 1 picture/s');
  }
  if (which !== 'camera') {
    const s = await service(false);
    svcs.push(s);
    await trace(s, 'stream, no camera');
  }
} finally {
  await close();
  for (const s of svcs) s.child.kill('SIGTERM');
  await sleep(300);
  fs.rmSync(tmp, { recursive: true, force: true });
}
