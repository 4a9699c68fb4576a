// Chromium opens an owner link and a viewer's ticket link through the relay
// (nginx, the relay service, the tunnel) and checks what each person sees.
// Arguments: a JSON object {ownerUrl, viewerUrl, host, resolvePort, certDir,
// artifacts}. The test CA reaches Chromium through its own NSS database.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import assert from 'node:assert/strict';

const require = createRequire(path.join(process.env.BROWSER_DIR, 'package.json'));
const { chromium } = require('playwright-core');
const args = JSON.parse(process.argv[2]);

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-chromium-'));
const launch = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  env: { ...process.env, HOME: args.home },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--host-resolver-rules=MAP *.relay.test 127.0.0.1, MAP relay.test 127.0.0.1`],
});
try {
  const see = async (url, shot) => {
    const page = await launch.newPage();
    await page.goto(url);
    await page.waitForURL((u) => u.pathname === '/' && u.hash === '', { timeout: 20000 });
    await page.waitForSelector('#label', { timeout: 20000 });
    await page.waitForFunction(() => document.body.dataset.roleChecked === '1' ||
      performance.getEntriesByName(location.origin + '/.barkline/role').length > 0,
    null, { timeout: 20000 });
    await page.waitForTimeout(500);
    const state = await page.evaluate(() => ({
      viewer: document.body.classList.contains('viewer'),
      controls: getComputedStyle(document.getElementById('controls')).display !== 'none',
      address: location.href,
    }));
    await page.screenshot({ path: path.join(args.artifacts, shot) });
    await page.close();
    return state;
  };
  const owner = await see(args.ownerUrl, 'relay-owner.png');
  assert.equal(owner.viewer, false);
  assert.equal(owner.controls, true);
  assert.ok(!owner.address.includes('owner='), 'the secret left the address bar');
  await launch.clearCookies();
  const viewer = await see(args.viewerUrl, 'relay-viewer.png');
  assert.equal(viewer.viewer, true);
  assert.equal(viewer.controls, false);
  console.log('chromium: owner and viewer pages as expected');
} finally {
  await launch.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
