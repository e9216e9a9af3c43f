// What the node test and bench drivers share: their arguments, checks and
// waits, the programs they start, and a headless Chromium.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const DEADLINE_MS = 20000;  // before a wait counts as hung

/** The --name value pairs of the command line; throws if one of required is missing. */
export function parseArguments(required) {
  const args = {};
  for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
  for (const name of required)
    if (!args[name]) throw new Error(`missing --${name}`);
  return args;
}

/** Throws message unless condition holds. */
export function check(condition, message) {
  if (!condition) throw new Error(message);
}

/** Resolves after ms. */
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls condition (may be async) until it gives a truthy value, which it returns; throws when hung. */
export async function waitFor(condition, what) {
  const end = Date.now() + DEADLINE_MS;
  for (;;) {
    const result = await condition();
    if (result) return result;
    if (Date.now() > end) throw new Error(`gave up waiting: ${what}`);
    await sleep(50);
  }
}

/** The programs of a test, their standard error kept for waits and checks. */
export class Programs {
  constructor() { this.running = []; }

  start(name, argv) {
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
    child.err = '';
    child.stderr.on('data', (chunk) => { child.err += chunk; });
    child.label = name;
    this.running.push(child);
    return child;
  }

  async line(child, pattern) {
    return waitFor(() => child.err.match(pattern), `${child.label}: ${pattern}`);
  }

  stopAll() {
    for (const child of this.running) if (child.exitCode === null) child.kill('SIGKILL');
  }
}

/** A require() that loads packages from the node_modules folder given. */
export function requireFrom(nodeModules) {
  return createRequire(path.join(path.resolve(nodeModules), 'noop.js'));
}

/** Debian's headless Chromium on a fresh profile folder named from prefix: { context, profile }. */
export async function launchChromium(nodeModules, prefix) {
  const { chromium } = requireFrom(nodeModules)('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  // No --disable-gpu: WebGL then draws inside the page's own thread and the
  // page takes about one frame a second; SwiftShader in the GPU process keeps up.
  const args = ['--headless', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-proxy-server', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args,
    viewport: { width: 960, height: 600 },
  });
  return { context, profile };
}

/** Closes a browser of launchChromium and removes its profile folder. */
export async function closeChromium(browser) {
  await browser.context.close();
  fs.rmSync(browser.profile, { recursive: true, force: true });
}
