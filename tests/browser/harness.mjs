// Starts the real program on a fresh simulated Mac and drives its simulated
// screen in Debian's Chromium.
//
//   const app = await start();           // program + browser + screen page
//   const main = await app.main();       // the main window's frame
//   await app.stop();
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const EXE = process.env.TESSARON_EXE;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

export function have_exe() {
  return !!EXE && fs.existsSync(EXE);
}

function launch_program(root) {
  const home = path.join(root, 'home');
  fs.mkdirSync(home, { recursive: true });
  const proc = spawn(EXE, [], {
    env: { PATH: process.env.PATH, HOME: home, TMPDIR: root },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no launch link within 20 s\n${out}\n${err}`)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Tessaron is running: (http:\/\/127\.0\.0\.1:\d+\/\?key=\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`program exited with ${code}\n${out}\n${err}`));
    });
  });
  return { proc, url, stderr: () => err };
}

export async function start({ locale = 'en-US', colorScheme = 'light', viewport = { width: 1400, height: 900 } } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaron-browser-'));
  const program = launch_program(root);
  const url = await program.url;
  const profile = path.join(root, 'chromium-profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    locale,
    colorScheme,
    viewport,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const page = context.pages()[0] || (await context.newPage());
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  await page.goto(url);
  const origin = new URL(url).origin;

  const app = {
    page,
    context,
    origin,
    dialogs,
    // The main window's frame, once the program has shown it.
    async main() {
      await page.waitForSelector('.frame[data-window="main"]:not(.hidden) iframe', { timeout: 20000 });
      const frame = page.frame({ name: 'main' });
      await frame.waitForSelector('.sidebar .side-brand', { timeout: 20000 });
      return frame;
    },
    // Sends a command as the main window would, outside the page's own
    // numbering (no page id), and returns {ok} or {err}.
    async command(name, args = {}) {
      return page.evaluate(
        async ([n, a]) => {
          const r = await fetch(`/ipc/${n}`, {
            method: 'POST',
            credentials: 'same-origin',
            headers: { 'Content-Type': 'application/json', 'X-Tessaron-Window': 'main' },
            body: JSON.stringify(a),
          });
          return r.status === 200 ? r.json() : { err: await r.text() };
        },
        [name, args],
      );
    },
    async stop() {
      await context.close().catch(() => {});
      program.proc.kill('SIGTERM');
      await new Promise((resolve) => {
        if (program.proc.exitCode !== null) resolve();
        else program.proc.once('exit', resolve);
        setTimeout(() => {
          program.proc.kill('SIGKILL');
          resolve();
        }, 3000);
      });
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  return app;
}

// The display commands arrive with the display modules; until then the
// scenarios that need them are skipped rather than failed.
export async function displays_or_skip(t, app) {
  const r = await app.command('list_displays');
  if (r.err && /not available in this build/.test(r.err)) {
    t.skip('the display commands are not in this build yet');
    return null;
  }
  if (r.err) throw new Error(`list_displays failed: ${r.err}`);
  return r.ok;
}

// Visible texts of a frame, one per text node, leaving out what lies under
// `skip` (a selector).
export async function visible_texts(frame, skip = null) {
  return frame.evaluate((skip_sel) => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.data.trim();
      if (!text) continue;
      const el = n.parentElement;
      if (!el || !el.checkVisibility({ visibilityProperty: true })) continue;
      if (skip_sel && el.closest(skip_sel)) continue;
      out.push(text);
    }
    return out;
  }, skip);
}
