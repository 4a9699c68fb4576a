// The live page's own CPU while it polls an idle session, after a settling
// period: the CPU time of the page's renderer process (from /proc, so a
// busy machine does not inflate it) per second of wall time, and Chrome's
// own performance metrics (main-thread task time, which does include waits
// for a shared core).
import { SETTLE_MS, VIEWPORT, launchChromium, sleep } from './harness.mjs';

const [url, seconds] = [process.argv[2], Number(process.argv[3] || 30)];
const { browser, close, measure } = await launchChromium();
try {
  const page = await browser.newPage({ viewport: VIEWPORT });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(url);
  await sleep(SETTLE_MS);
  const metric = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    return { task: m.TaskDuration, script: m.ScriptDuration, layout: m.LayoutDuration };
  };
  const a = await metric();
  const cpu = await measure(page, seconds);
  const b = await metric();
  const wall = cpu.wall;
  const pct = (v) => ((100 * v) / wall).toFixed(2);
  console.log(`page idle-polling 24 h of history for ${wall.toFixed(0)} s: ` +
    `renderer CPU ${cpu.cpu.toFixed(2)} % of a core; main-thread task time ${pct(b.task - a.task)} % ` +
    `(script ${pct(b.script - a.script)} %, layout ${pct(b.layout - a.layout)} %)`);
} finally {
  await close();
}
