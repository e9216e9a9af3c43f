// quorlane-view in a real headless Chromium: the page loads and connects, its
// canvas shows the scene, the status panel lists both cameras with rising
// frame counts, a tab that stops reading does not slow a second tab, the page
// reconnects to a viewer that restarts, a camera that stops is shown as
// gone, a camera that stops sending as stalled and a tab held back as
// behind, the page's draw rate, point size and floor grid show, the icon
// request is answered without a log line, a page opened with ?tint=1 shows
// the cameras tinted, and a viewer that asks for a token serves the page
// opened with it (its files and its WebSocket) and refuses it without.
//
//   node browser_test.mjs --mediator M --device D --view V --node-modules DIR --artefacts DIR
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Programs, check, closeChromium, launchChromium, parseArguments, sleep, waitFor }
  from '../support/node_driver.mjs';

const HOLD_LIMIT_MS = 60000;  // before a held request is answered anyway
const WINDOW_FRAMES = 10;  // camera frames in a window of the stuck-tab check
const SNS = ['000000000001', '000000000002'];
const BACKGROUND = [0x10, 0x14, 0x18];

// The status panel's rows: SN, frames, state.
async function panelRows(page) {
  return page.$$eval('#cameras tbody tr', (rows) => rows.map((row) => ({
    sn: row.dataset.sn,
    frames: Number(row.querySelector('td.frames').textContent),
    state: row.querySelector('td.state').textContent,
  })));
}

// A camera whose frames reach the page: online, or page behind when a
// loaded machine's software renderer draws fewer pictures than frames come.
function delivering(state) {
  return state === 'online' || state === 'page behind';
}

async function rowOf(page, sn) {
  return (await panelRows(page)).find((row) => row.sn === sn);
}

// Counts the pixels that differ from the background in a 9 x 9 box around
// where the camera's head points (the figure) and its farthest points (the
// wall) are drawn.
async function sceneCoverage(page, sn) {
  return page.evaluate(({ sn, background }) => {
    const view = window.quorlaneView;
    const camera = view.cameras.get(sn);
    const centre = (from, to) => {
      const sum = [0, 0, 0];
      for (let i = from; i < to; ++i) for (let a = 0; a < 3; ++a) sum[a] += camera.positions[3 * i + a];
      return sum.map((value) => value / Math.max(1, to - from));
    };
    let farthest = 0;
    for (let i = 0; i < camera.points; ++i)
      if (camera.positions[3 * i + 2] < camera.positions[3 * farthest + 2]) farthest = i;
    const canvas = view.canvas;
    const copy = document.createElement('canvas');
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context2d = copy.getContext('2d');
    context2d.drawImage(canvas, 0, 0);
    const count = (point) => {
      const projected = new view.Vector3(...point).project(view.eye);
      const x = Math.round((projected.x + 1) / 2 * copy.width);
      const y = Math.round((1 - projected.y) / 2 * copy.height);
      const pixels = context2d.getImageData(x - 4, y - 4, 9, 9).data;
      let differing = 0;
      for (let i = 0; i < pixels.length; i += 4)
        if (Math.abs(pixels[i] - background[0]) + Math.abs(pixels[i + 1] - background[1]) +
            Math.abs(pixels[i + 2] - background[2]) > 30) ++differing;
      return differing;
    };
    return {
      headPoints: camera.headPoints,
      figure: count(centre(0, camera.headPoints)),
      wall: count(centre(farthest, farthest + 1)),
    };
  }, { sn, background: BACKGROUND });
}

async function checkScene(page, artefacts) {
  await page.screenshot({ path: path.join(artefacts, 'view-browser-test.png') });
  for (const sn of SNS) {
    const coverage = await sceneCoverage(page, sn);
    check(coverage.headPoints > 0, `${sn}: no head points arrived`);
    check(coverage.figure >= 10, `${sn}: the figure is not drawn (${coverage.figure} of 81 pixels)`);
    check(coverage.wall >= 1, `${sn}: the wall is not drawn`);
  }
}

async function bothOnline(page, minimumFrames) {
  await waitFor(async () => {
    const rows = await panelRows(page);
    return SNS.every((sn) => rows.some((row) => row.sn === sn && delivering(row.state) &&
                                             row.frames >= minimumFrames));
  }, 'both cameras online in the panel');
}

async function checkFramesRise(page) {
  await bothOnline(page, 1);
  const before = await panelRows(page);
  await sleep(1500);
  const after = await panelRows(page);
  for (const sn of SNS) {
    const was = before.find((row) => row.sn === sn);
    const now = after.find((row) => row.sn === sn);
    check(now.frames > was.frames, `${sn}: frames did not rise (${was.frames} then ${now.frames})`);
  }
}

// The page's own fields: its draw rate, the point size control (which sizes
// every camera's points), and the grid on the synthetic room's floor, 1.1 m
// below the cameras.
async function checkPageFields(page) {
  await waitFor(() => page.evaluate(() => window.quorlaneView.drawRate > 1), 'the page draws');
  check(/^\d+\.\d draws\/s$/.test(await page.textContent('#draw-rate')), 'no draw rate in the panel');
  await page.fill('#point-size', '5');
  const sizes = await page.evaluate(() => [...window.quorlaneView.cameras.values()].map((c) => c.material.size));
  check(sizes.length === SNS.length && sizes.every((size) => size === 5), `point sizes ${sizes}`);
  await page.fill('#point-size', '2');  // large points slow a software renderer's draws
  const floor = await waitFor(() => page.evaluate(() => window.quorlaneView.floorY), 'the grid placed');
  check(floor > -1.3 && floor < -0.95, `the grid lies at y = ${floor}, not on the floor at -1.1`);
  await checkGridDrawn(page);
}

// With the cameras hidden the grid is drawn in both directions: lines along
// x, and lines along z, which run from in front of the eye to behind it.
async function checkGridDrawn(page) {
  const boxes = page.locator('#cameras td.show input');
  for (const box of await boxes.all()) await box.uncheck();
  const drawn = await page.evaluate(() => window.quorlaneView.drawCount);
  await waitFor(() => page.evaluate((count) => window.quorlaneView.drawCount > count + 2, drawn),
    'draws without the cameras');
  // Points of the page's axes (three.js's -z is forward) on grid lines.
  const probes = { 'along x': [[0.5, -2], [-1.5, -3]], 'along z': [[1, -1.5], [-1, -2.5], [0, -1.5]] };
  const lit = await page.evaluate(({ probes, background }) => {
    const view = window.quorlaneView;
    const copy = document.createElement('canvas');
    copy.width = view.canvas.width;
    copy.height = view.canvas.height;
    const context2d = copy.getContext('2d');
    context2d.drawImage(view.canvas, 0, 0);
    const drawnAt = ([x, z]) => {
      const projected = new view.Vector3(x, view.floorY, z).project(view.eye);
      const column = Math.round((projected.x + 1) / 2 * copy.width);
      const row = Math.round((1 - projected.y) / 2 * copy.height);
      const pixels = context2d.getImageData(column - 2, row - 2, 5, 5).data;
      for (let i = 0; i < pixels.length; i += 4)
        if (Math.abs(pixels[i] - background[0]) + Math.abs(pixels[i + 1] - background[1]) +
            Math.abs(pixels[i + 2] - background[2]) > 30) return true;
      return false;
    };
    return Object.fromEntries(Object.entries(probes).map(([lines, points]) => [lines, points.map(drawnAt)]));
  }, { probes, background: BACKGROUND });
  for (const [lines, drawn] of Object.entries(lit))
    check(drawn.every(Boolean), `grid lines ${lines} not drawn at ${JSON.stringify(probes[lines])}: ${drawn}`);
  for (const box of await boxes.all()) await box.check();
}

// The icon a browser asks for is answered and leaves no line, where a
// missing file leaves its refusal line.
async function checkIcon(page, url, view) {
  const icon = await page.request.get(new URL('/favicon.ico', url).href);
  check(icon.status() === 204, `favicon.ico answered ${icon.status()}`);
  const missing = await page.request.get(new URL('/missing.ico', url).href);
  check(missing.status() === 404, `missing.ico answered ${missing.status()}`);
  await waitFor(() => view.err.includes('missing.ico'), 'the refusal line of missing.ico');
  check(!view.err.includes('favicon'), `a line for favicon.ico: ${view.err}`);
}

// A camera whose device stops (its connection stays, so the mediator still
// lists it) shows as stalled while the other stays online; it comes back.
async function checkStalledCamera(page, device) {
  device.kill('SIGSTOP');
  try {
    await waitFor(async () => (await rowOf(page, SNS[0]))?.state === 'camera stalled',
      `${SNS[0]} shown as stalled`);
    const other = (await rowOf(page, SNS[1])).state;
    check(delivering(other), `${SNS[1]} shown as ${other} with it`);
  } finally {
    device.kill('SIGCONT');
  }
  await waitFor(async () => delivering((await rowOf(page, SNS[0]))?.state), `${SNS[0]} back online`);
}

// Answers a request only when released (or after HOLD_LIMIT_MS, a hang
// guard), so a tab waiting in a synchronous request to it runs no script.
class HoldServer {
  async start() {
    this.held = [];
    this.server = http.createServer((request, response) => {
      const answer = () => {
        response.writeHead(200, { 'Access-Control-Allow-Origin': '*' });
        response.end('released');
      };
      const guard = setTimeout(answer, HOLD_LIMIT_MS);
      this.held.push(() => { clearTimeout(guard); answer(); });
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}/hold`;
  }

  release() {
    for (const answer of this.held.splice(0)) answer();
  }

  close() {
    this.release();
    this.server.close();
  }
}

function droppedTotal(view) {
  const dropped = [...view.err.matchAll(/(\d+) frames dropped for slow browsers/g)].map((m) => Number(m[1]));
  return Math.max(0, ...dropped);
}

// The frame index of a camera in the viewer's latest status line.
function viewerIndex(view, sn) {
  const indices = [...view.err.matchAll(new RegExp(`${sn} #(\\d+)`, 'g'))];
  return indices.length > 0 ? Number(indices[indices.length - 1][1]) : -1;
}

// The steady tab's frames of the first camera: how many it received, and the
// index of the latest.
function steadyFrames(page) {
  return page.evaluate((sn) => {
    const camera = window.quorlaneView.cameras.get(sn);
    return { frames: camera.frames, index: camera.index };
  }, SNS[0]);
}

// Waits until the tab has a frame of index `index` or later; returns the
// share of the frames since `start` that it received.
async function shareUntil(page, start, index, what) {
  const end = await waitFor(async () => {
    const now = await steadyFrames(page);
    return now.index >= index && now;
  }, what);
  return (end.frames - start.frames) / Math.max(1, end.index - start.index);
}

// While one tab is held in a synchronous request (it stops taking messages,
// so its socket stops being read), a second tab still gets the camera's new
// frames, about as many of them as before. Windows are counted in frames, not
// seconds, so a slow machine only makes them longer.
async function checkStuckTab(context, url, view) {
  const hold = new HoldServer();
  await hold.start();
  const steady = await context.newPage();
  const stuck = await context.newPage();
  try {
    await Promise.all([steady.goto(url), stuck.goto(url)]);
    await waitFor(async () => (await rowOf(steady, SNS[0]))?.frames > 0, 'the steady tab gets frames');
    await waitFor(async () => (await rowOf(stuck, SNS[0]))?.frames > 0, 'the stuck tab gets frames');
    const before = await steadyFrames(steady);
    const shareBefore = await shareUntil(steady, before, before.index + WINDOW_FRAMES,
      `the steady tab gets frame ${before.index + WINDOW_FRAMES}`);

    const droppedBefore = droppedTotal(view);
    const stall = stuck.evaluate((holdUrl) => {
      const request = new XMLHttpRequest();
      request.open('GET', holdUrl, false);
      request.send();
    }, hold.url);
    await waitFor(() => hold.held.length > 0, 'the stuck tab waits in its request');
    await waitFor(() => droppedTotal(view) > droppedBefore, 'frames dropped for the stuck tab');
    // Frames made after the stuck tab fell behind: blocked behind it, the
    // steady tab would get none of them.
    const after = viewerIndex(view, SNS[0]) + WINDOW_FRAMES;
    const start = await steadyFrames(steady);
    const shareDuring = await shareUntil(steady, start, after,
      `the steady tab gets frame ${after} while the other tab is stuck`);
    // A loaded machine makes the steady tab miss frames of its own, alike in both windows.
    check(shareDuring >= shareBefore / 3,
      `the steady tab got ${shareDuring.toFixed(2)} of the frames while the other tab was stuck, ` +
      `${shareBefore.toFixed(2)} before`);
    hold.release();
    await stall;
    await waitFor(async () => (await rowOf(stuck, SNS[0]))?.state === 'page behind',
      'the tab that was held shows itself behind');
  } finally {
    hold.close();
    await stuck.close();
    await steady.close();
  }
}

// The page opened with ?token= gets its files through the cookie and passes
// the token on to its WebSocket.
async function checkToken(context, programs, args, mediatorPort) {
  const token = 'browser-test-token';
  const view = programs.start('token view', [args.view, '--server', `127.0.0.1:${mediatorPort}`,
    '--http-port', '0', '--token', token, '--quiet']);
  const url = (await programs.line(view, /serving the page at (http:\S+)/))[1];
  const page = await context.newPage();
  try {
    check((await page.goto(url)).status() === 403, 'the page was served without the token');
    check((await page.goto(`${url}?token=${token}`)).status() === 200, 'the page with the token');
    await waitFor(async () => (await rowOf(page, SNS[0]))?.frames > 0,
      'frames on the page opened with the token');
  } finally {
    await page.close();
  }
}

// A page opened with ?tint=1 starts with the tint box ticked and draws each
// camera in its tint; without it, in the points' own colours.
async function checkTintParameter(context, url) {
  for (const [query, tinted] of [['tint=1', true], ['tint=0', false]]) {
    const page = await context.newPage();
    const address = new URL(url);
    address.search = address.search ? `${address.search.slice(1)}&${query}` : query;
    await page.goto(address.href);
    await bothOnline(page, 1);
    const state = await page.evaluate(() => ({
      ticked: document.getElementById('tint').checked,
      colours: [...window.quorlaneView.cameras.values()].map((camera) =>
        [camera.material.color.getHex(), camera.tint.getHex()]),
    }));
    check(state.ticked === tinted, `${query}: the tint box is ${state.ticked ? '' : 'not '}ticked`);
    for (const [colour, tint] of state.colours)
      check(colour === (tinted ? tint : 0xffffff), `${query}: a camera drawn in ${colour.toString(16)}`);
    await page.close();
  }
}

async function main() {
  const args = parseArguments(['mediator', 'device', 'view', 'node-modules', 'artefacts']);
  fs.mkdirSync(args.artefacts, { recursive: true });
  const programs = new Programs();
  let browser = null;
  try {
    // Deadlines long enough that a device stopped in the middle of a frame
    // (the stalled-camera check) keeps its connection.
    const mediator = programs.start('mediator', [args.mediator, '--port', '0', '--quiet',
      '--timeout-ms', '60000', '--device-silence-ms', '60000']);
    const port = (await programs.line(mediator, /listening on port (\d+)/))[1];
    const devices = SNS.map((sn) => programs.start(sn, [args.device, '--server', `127.0.0.1:${port}`,
      '--sn', sn, '--fps', '10', '--points', '100000', '--quiet']));
    const view = programs.start('view', [args.view, '--server', `127.0.0.1:${port}`,
      '--http-port', '0', '--fps', '40', '--quiet']);
    const url = (await programs.line(view, /serving the page at (http:\S+)/))[1];
    browser = await launchChromium(args['node-modules'], 'quorlane-view-chromium-');
    const page = await browser.context.newPage();
    await page.goto(url);
    await bothOnline(page, 3);
    await checkScene(page, args.artefacts);
    await checkFramesRise(page);
    await checkPageFields(page);
    await checkIcon(page, url, view);
    await checkStuckTab(browser.context, url, view);
    await checkTintParameter(browser.context, url);

    // The page reconnects by itself to a viewer that restarts on its port.
    view.kill('SIGINT');
    await waitFor(async () => (await page.textContent('#connection')).includes('unreachable'),
      'the page notices that the viewer went');
    const httpPort = new URL(url).port;
    programs.start('view again', [args.view, '--server', `127.0.0.1:${port}`,
      '--http-port', httpPort, '--fps', '40', '--quiet']);
    await bothOnline(page, 1);

    await checkToken(browser.context, programs, args, port);
    await checkStalledCamera(page, devices[0]);

    devices[1].kill('SIGINT');
    await waitFor(async () => (await rowOf(page, SNS[1]))?.state === 'gone', `${SNS[1]} shown as gone`);
    check(delivering((await rowOf(page, SNS[0])).state), `${SNS[0]} went with it`);
    console.log('browser test passed');
  } finally {
    if (browser) await closeChromium(browser);
    programs.stopAll();
  }
}

main().catch((error) => {
  console.error(`FAILED: ${error.message}`);
  process.exit(1);
});
