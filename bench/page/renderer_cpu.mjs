// CPU time of one page's renderer, and of the rest of its browser, read from
// /proc. Every bench page measures the same way:
//   - only the renderer process that runs the page: a browser window has
//     further renderers of its own (an idle spare, the window's own UI), each
//     costing ~0.02-0.15 % of a core whatever the page is;
//   - the sum over the process's threads of their run time in nanoseconds
//     (/proc/<pid>/task/<tid>/schedstat): /proc/<pid>/stat counts in 10 ms
//     ticks, ±0.07 % of a core per process over a 15 s window;
//   - the rest of the browser (the browser process, the GPU process, which
//     composites the page in software, and the other renderers) reported
//     beside it, not in it.
import fs from 'node:fs';

function processes() {
  const all = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      all.set(Number(d), { ppid, cmd: fs.readFileSync(`/proc/${d}/cmdline`, 'utf8') });
    } catch (e) {
      // gone
    }
  }
  return all;
}

// The process's live threads by id: { name, ns (run time so far), slices
// (times it was run) }, from /proc/<pid>/task/<tid>/{comm,schedstat};
// empty when the process is gone.
export function threadTimes(pid) {
  const out = new Map();
  let threads;
  try {
    threads = fs.readdirSync(`/proc/${pid}/task`);
  } catch (e) {
    return out; // gone
  }
  for (const t of threads) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
      const [ns, , slices] = fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ').map(Number);
      out.set(t, { name, ns, slices });
    } catch (e) {
      // the thread ended
    }
  }
  return out;
}

// CPU seconds the process has used so far, over its live threads.
export function cpuSeconds(pid) {
  const threads = threadTimes(pid);
  if (!threads.size) return NaN; // gone
  let ns = 0;
  for (const t of threads.values()) ns += t.ns;
  return ns / 1e9;
}

// The processes under `root` (the browser), by pid: { kind, cpu }, kind
// being renderer, gpu-process, utility, zygote or browser.
export function browserProcesses(root) {
  const all = processes();
  const out = new Map();
  for (const [pid, p] of all) {
    let q = pid;
    while (q && q !== root && all.has(q)) q = all.get(q).ppid;
    if (q !== root) continue;
    const kind = pid === root ? 'browser' : (p.cmd.match(/--type=([a-z-]+)/) || [])[1] || 'other';
    out.set(pid, { kind, cpu: cpuSeconds(pid) });
  }
  return out;
}

// The renderer running `page` (a Playwright page): the one whose CPU time
// grows, well beyond any other's, while the page's main thread is kept busy
// for a moment.
export async function pageRenderer(page, root) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const a = browserProcesses(root);
    await page.evaluate(() => {
      const t = performance.now();
      while (performance.now() - t < 200);
    });
    const b = browserProcesses(root);
    const grown = [];
    for (const [pid, p] of b) {
      if (p.kind === 'renderer' && a.has(pid)) grown.push([pid, p.cpu - a.get(pid).cpu]);
    }
    grown.sort((x, y) => y[1] - x[1]);
    if (grown.length && grown[0][1] > 0.05 && (grown.length < 2 || grown[0][1] > 4 * grown[1][1])) return grown[0][0];
  }
  throw new Error('the page renderer was not found');
}

// Measures `page` for `seconds`: its renderer's CPU and the rest of the
// browser's, as % of a core over the wall time.
export async function measureWindow(page, root, seconds, sleep) {
  const pid = await pageRenderer(page, root);
  const a = { all: browserProcesses(root), t: Date.now() };
  await sleep(seconds * 1000);
  const b = { all: browserProcesses(root), t: Date.now() };
  const wall = (b.t - a.t) / 1000;
  const pct = (v) => (100 * v) / wall;
  const rest = { gpu: 0, browser: 0, renderers: 0, other: 0 };
  for (const [p, now] of b.all) {
    if (p === pid) continue;
    const d = now.cpu - (a.all.has(p) ? a.all.get(p).cpu : 0);
    if (!(d > 0)) continue;
    const k = now.kind === 'gpu-process' ? 'gpu' : now.kind === 'renderer' ? 'renderers' : now.kind === 'browser' ? 'browser' : 'other';
    rest[k] += pct(d);
  }
  const cpu = b.all.get(pid)?.cpu - a.all.get(pid)?.cpu;
  if (!(cpu >= 0)) throw new Error('the page renderer ended during the window');
  return { cpu: pct(cpu), rest, wall };
}

export const restText = (r) =>
  `gpu ${r.gpu.toFixed(2)}, browser ${r.browser.toFixed(2)}, other renderers ${r.renderers.toFixed(2)}, utilities ${r.other.toFixed(2)}`;
