// Saves a picture of quorlane-view's page once every camera it expects is
// online, from Debian's headless Chromium; for the demo.
//   node screenshot.mjs URL FILE.png NODE_MODULES CAMERAS
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const [url, file, nodeModules, cameras] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(nodeModules), 'noop.js'));
const { chromium } = require('playwright-core');
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlane-view-screenshot-'));
// No --disable-gpu: WebGL then draws inside the page's own thread and the
// page takes about one frame a second; SwiftShader in the GPU process keeps up.
const args = ['--headless', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--no-proxy-server', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium', headless: true, args, viewport: { width: 1280, height: 800 },
});
try {
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction((count) =>
    document.querySelectorAll('#cameras tbody tr:not(.gone) td.state').length >= count &&
    [...document.querySelectorAll('#cameras td.frames')].every((td) => Number(td.textContent) > 3),
  Number(cameras), { timeout: 20000 });
  await page.screenshot({ path: file });
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
