// For view_bench.py: opens quorlane-view's page in Debian's headless Chromium
// for a while and prints the page's draw log and its own costs as JSON.
//   node view_page_probe.mjs URL SECONDS NODE_MODULES
import { closeChromium, launchChromium } from '../tests/support/node_driver.mjs';

const [url, seconds, nodeModules] = process.argv.slice(2);
const browser = await launchChromium(nodeModules, 'quorlane-view-bench-');
const { context } = browser;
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
  await closeChromium(browser);
}
