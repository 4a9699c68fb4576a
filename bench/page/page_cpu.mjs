// The live page's own CPU while it polls an idle session, after a settling
// period: the CPU time of the browser's renderer processes (from /proc, so a
// busy machine does not inflate it) per second of wall time, and Chrome's
// own performance metrics (main-thread task time, which does include waits
// for a shared core).
import { launchChromium } from './harness.mjs';

const [url, seconds] = [process.argv[2], Number(process.argv[3] || 30)];
const { browser, close, rendererCpu } = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(url);
  await new Promise((r) => setTimeout(r, 5000));
  const metric = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    return { task: m.TaskDuration, script: m.ScriptDuration, layout: m.LayoutDuration, cpu: rendererCpu(), t: Date.now() };
  };
  const a = await metric();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const b = await metric();
  const wall = (b.t - a.t) / 1000;
  const pct = (v) => ((100 * v) / wall).toFixed(2);
  console.log(`page idle-polling 24 h of history for ${wall.toFixed(0)} s: ` +
    `renderer CPU ${pct(b.cpu - a.cpu)} % of a core; main-thread task time ${pct(b.task - a.task)} % ` +
    `(script ${pct(b.script - a.script)} %, layout ${pct(b.layout - a.layout)} %)`);
} finally {
  await close();
}
