// CPU seconds used so far by the renderer processes under one browser, read
// from /proc (the browser's own metrics leave out its other processes).
import fs from 'node:fs';

const tick = 100; // USER_HZ

export function rendererCpu(root) {
  const parent = new Map();
  const cmd = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(d), { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / tick });
      cmd.set(Number(d), fs.readFileSync(`/proc/${d}/cmdline`, 'utf8'));
    } catch (e) {
      // gone
    }
  }
  let sum = 0;
  for (const [pid, p] of parent) {
    let q = pid;
    while (q && q !== root && parent.has(q)) q = parent.get(q).ppid;
    if (q === root && cmd.get(pid).includes('--type=renderer')) sum += p.cpu;
  }
  return sum;
}
