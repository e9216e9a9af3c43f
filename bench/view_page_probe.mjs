// For view_bench.py: opens quorlane-view's page in Debian's headless Chromium
// for a while and prints the page's draw log and its own costs as JSON.
//   node view_page_probe.mjs URL SECONDS NODE_MODULES
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const [url, seconds, nodeModules] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(nodeModules), 'noop.js'));
const { chromium } = require('playwright-core');
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlane-view-bench-'));
const args = ['--headless', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-proxy-server',
  '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium', headless: true, args, viewport: { width: 960, height: 600 },
});
try {
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForTimeout(Number(seconds) * 1000);
  const result = await page.evaluate(() => ({
    draws: window.quorlaneView.draws,
    cost: window.quorlaneView.cost,
    cameras: [...window.quorlaneView.cameras.values()].map((c) => ({
      sn: c.sn, frames: c.frames, dropped: c.dropped })),
  }));
  process.stdout.write(JSON.stringify(result));
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
