// Starts the program on a fresh simulated Mac and a headless Chromium that
// opens its launch link. Shared by every browser test.
//
// Whatever way a test ends, the program is stopped and so is everything its
// simulated Mac still runs: stop() boots out the services the simulated
// launchd started (the fan helper daemon and its supervisor outlive the
// program, as on a Mac), ends anything else that still points at the
// machine's folder, and fails naming a service that outlived its bootout.
// Programs a test never stopped are ended when node exits.
//
// Every folder made here is the user's alone (0700) and lies directly in
// the TMPDIR node was given, with a short name: the program's simulated
// Mac and Chromium bind Unix sockets inside, whose paths must fit in a
// socket address. Where even that leaves no room, the folders go in /tmp.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const EXE = process.env.TESSARON_EXE || new URL('../../build/tessaron', import.meta.url).pathname;

// A socket address holds a path of 107 bytes.
const SOCKET_PATH_MAX = 107;
// The deepest socket below a folder given as TMPDIR: the simulated Mac's
// helper socket (the program's), Chromium's singleton socket (the
// browser's, in a folder Chromium makes with mkdtemp).
const DEEPEST_SOCKET = Math.max('/tessaron-sim/var/run/quillhaven-helper.sock'.length,
  '/org.chromium.Chromium.XXXXXX/SingletonSocket'.length);
// A folder's name: a letter, a dot and the six characters mkdtemp adds.
const FOLDER_NAME = 't.XXXXXX'.length;

// Where folders are made whose own folders, `depth` levels below, are
// given as TMPDIR to what binds sockets: the TMPDIR node was given (/tmp
// when unset) where those sockets' paths fit, else /tmp.
export function folder_base(depth = 1) {
  const given = tmpdir();
  const deepest = Buffer.byteLength(given) + depth * (1 + FOLDER_NAME) + DEEPEST_SOCKET;
  return deepest <= SOCKET_PATH_MAX ? given : '/tmp';
}

// A new folder of the user's alone in `base`, named `letter`, a dot and
// six more (mkdtemp makes it 0700 whatever the umask).
export const short_folder = (letter, base = folder_base()) => mkdtempSync(join(base, `${letter}.`));

// Processes whose HOME or TMPDIR, or one of whose arguments, is a path that
// `inside(path)` accepts. Returns [{pid, args}]; exited ones that wait to
// be reaped are left out.
function processes_where(inside) {
  const own = (e) => (e.startsWith('HOME=') || e.startsWith('TMPDIR=')) && inside(e.slice(e.indexOf('=') + 1));
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    let env;
    let args;
    try {
      env = readFileSync(`/proc/${name}/environ`, 'latin1').split('\0');
      args = readFileSync(`/proc/${name}/cmdline`, 'latin1').split('\0').filter(Boolean);
    } catch {
      continue; // gone meanwhile, or not ours to read
    }
    if (env.some(own) || args.some(inside)) out.push({ pid: Number(name), args: args.join(' ') });
  }
  return out;
}

// Processes of the simulated Mac in `root`: every one the program started
// has root as its HOME and TMPDIR, and the helper daemon runs from there.
export const processes_of = (root) => processes_where((path) => path === root || path.startsWith(`${root}/`));
// Processes of every simulated Mac whose root starts with `prefix`.
export const processes_under = (prefix) => processes_where((path) => path.startsWith(prefix));

// A service of the simulated launchd: the fan helper daemon, or the
// supervisor shell that restarts it.
const is_service = (p) => / --helper( |$)/.test(p.args) || p.args.includes('/.tools/launchctl');

// Whether `pid` runs (an exited one waiting to be reaped does not).
export function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// Kills `found` and waits until the kill has taken effect. Synchronous, so
// that it serves node's exit too.
function kill_all(found, signal) {
  for (const p of found) {
    try {
      process.kill(p.pid, signal);
    } catch {
      // already gone
    }
  }
  for (let i = 0; i < 250 && found.some((p) => running(p.pid)); i++) pause(20);
}

// Boots out every service the simulated launchd of `root` has loaded, as
// "launchctl bootout system/LABEL" does (SIGTERM, SIGKILL after 5 s, the
// supervisor waited for).
async function bootout_services(root) {
  const sim = join(root, 'tessaron-sim');
  let labels = [];
  try {
    labels = readdirSync(join(sim, 'var/db/launchd')).filter((n) => n.endsWith('.loaded')).map((n) => n.slice(0, -'.loaded'.length));
  } catch {
    return; // nothing was ever loaded
  }
  for (const label of labels) {
    await new Promise((resolve) => {
      execFile(join(sim, '.tools/launchctl'), ['bootout', `system/${label}`], { env: { PATH: process.env.PATH } }, () => resolve());
    });
  }
}

// Ends the machine in `root` once its program is gone: services booted out,
// whatever still runs there killed, the folder removed. Returns the
// services that were still running after their bootout.
async function end_machine(root) {
  await bootout_services(root);
  const left = processes_of(root);
  kill_all(left, 'SIGKILL');
  rmSync(root, { recursive: true, force: true });
  return left.filter(is_service);
}

// Programs started and not stopped yet, by root, and the folders of
// browsers not closed yet. The last resort when node exits without stop()
// or close(): synchronous, so it can only kill.
const started = new Map();
const browser_folders = new Set();
function end_all_now() {
  for (const [root, child] of started) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
    kill_all(processes_of(root), 'SIGKILL');
    rmSync(root, { recursive: true, force: true });
  }
  started.clear();
  // Chromium's processes have the folder as their TMPDIR.
  for (const folder of browser_folders) {
    kill_all(processes_of(folder), 'SIGKILL');
    rmSync(folder, { recursive: true, force: true });
  }
  browser_folders.clear();
}
process.on('exit', end_all_now);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    end_all_now();
    process.kill(process.pid, signal);
  });
}

// machine: sections of the simulated Mac's machine.json laid down before
// the program starts (the rest keeps its defaults). env: more of the
// program's environment (root: the folder it will get as HOME and TMPDIR).
export async function startApp(args = [], { machine = null, env = () => ({}) } = {}) {
  const root = short_folder('t');
  if (machine) {
    // The program refuses a simulated Mac's folder that others may write.
    mkdirSync(join(root, 'tessaron-sim'), { mode: 0o700 });
    writeFileSync(join(root, 'tessaron-sim', 'machine.json'), JSON.stringify(machine, null, 2));
  }
  const child = spawn(EXE, args, {
    env: { PATH: process.env.PATH, HOME: root, TMPDIR: root, ...env(root) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  started.set(root, child);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });

  let stopping = null;
  // Stops the program and ends its machine; fails naming what outlived its
  // stop: a program that did not end within 10 s of SIGTERM, services still
  // running after their bootout (all killed all the same). Once only: later
  // calls answer as the first.
  const stop = () => {
    stopping ??= (async () => {
      const problems = [];
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        let timer;
        const stuck = await Promise.race([
          exited.then(() => false),
          new Promise((resolve) => { timer = setTimeout(() => resolve(true), 10000); }),
        ]);
        clearTimeout(timer);
        if (stuck) {
          problems.push(`the program did not end on SIGTERM: ${child.pid} ${EXE}`);
          child.kill('SIGKILL');
          await exited;
        }
      }
      const left = await end_machine(root);
      started.delete(root);
      if (left.length) problems.push(`left running after the test: ${left.map((p) => `${p.pid} ${p.args}`).join('; ')}`);
      if (problems.length) throw new Error(problems.join('; '));
    })();
    return stopping;
  };

  let url;
  try {
    url = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('no launch line; stderr: ' + stderr)), 15000);
      child.stdout.on('data', (d) => {
        out += d;
        const m = out.match(/Tessaron is running: (\S+)/);
        if (m) { clearTimeout(timer); resolve(m[1]); }
      });
      child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`exited with ${code}; stderr: ${stderr}`)); });
    });
  } catch (e) {
    await stop().catch(() => {});
    throw e;
  }
  const origin = new URL(url).origin;
  return {
    url, origin, root, child,
    stderr: () => stderr,
    stop,
  };
}

// options: Playwright context options laid over the defaults (locale,
// colorScheme, viewport…).
export async function startBrowser(options = {}) {
  // Chromium's TMPDIR (where it puts its singleton socket) and, in it, its
  // profile.
  const folder = short_folder('c');
  browser_folders.add(folder);
  const end = () => {
    rmSync(folder, { recursive: true, force: true });
    browser_folders.delete(folder);
  };
  let browser;
  try {
    const dataDir = join(folder, 'profile');
    mkdirSync(dataDir, { mode: 0o700 });
    browser = await chromium.launchPersistentContext(dataDir, {
      executablePath: '/usr/bin/chromium',
      env: { ...process.env, TMPDIR: folder },
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
      viewport: { width: 1440, height: 900 },
      ...options,
    });
  } catch (e) {
    end();
    throw e;
  }
  return {
    context: browser,
    async close() {
      // A test's route handler still in flight (it may be asking the page
      // something) must not fail the test once it is over.
      await browser.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
      await browser.close();
      end();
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
