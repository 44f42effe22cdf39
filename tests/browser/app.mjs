// Starts the program on a fresh simulated Mac and a headless Chromium that
// opens its launch link. Shared by every browser test.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const EXE = process.env.TESSARON_EXE || new URL('../../build/tessaron', import.meta.url).pathname;

// machine: sections of the simulated Mac's machine.json laid down before
// the program starts (the rest keeps its defaults).
export async function startApp(args = [], { machine = null } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'tessaron-browser-'));
  if (machine) {
    mkdirSync(join(root, 'tessaron-sim'), { recursive: true });
    writeFileSync(join(root, 'tessaron-sim', 'machine.json'), JSON.stringify(machine, null, 2));
  }
  const child = spawn(EXE, args, {
    env: { PATH: process.env.PATH, HOME: root, TMPDIR: root },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no launch line; stderr: ' + stderr)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Tessaron is running: (\S+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => reject(new Error(`exited with ${code}; stderr: ${stderr}`)));
  });
  const origin = new URL(url).origin;
  return {
    url, origin, root, child,
    stderr: () => stderr,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => { if (child.exitCode !== null) r(); else child.on('exit', r); });
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// options: Playwright context options laid over the defaults (locale,
// colorScheme, viewport…).
export async function startBrowser(options = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), 'tessaron-chromium-'));
  const browser = await chromium.launchPersistentContext(dataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1440, height: 900 },
    ...options,
  });
  return {
    context: browser,
    async close() {
      // A test's route handler still in flight (it may be asking the page
      // something) must not fail the test once it is over.
      await browser.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
      await browser.close();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Opens the simulated screen from the launch link; resolves when the main
// window's frame has loaded its page.
export async function openScreen(context, app) {
  const page = context.pages()[0] || await context.newPage();
  await page.goto(app.url);
  const frameEl = await page.waitForSelector('.frame[data-window="main"]:not(.hidden) iframe', { timeout: 15000 });
  const frame = await frameEl.contentFrame();
  await frame.waitForLoadState('load');
  return { page, frame };
}
