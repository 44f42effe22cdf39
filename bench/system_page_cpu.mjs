// What the open system page costs the program: its CPU per minute while the
// page polls ("sysmon" every 2 s, the history every 5 s, the helper status
// every 3 s), against the same program idle with no page open.
//
//   node bench/system_page_cpu.mjs [seconds]   (default 30 each; expects build/tessaron
//                                               and tests/browser/node_modules)
//
// CPU is read from /proc: the program's own time (its threads' run time),
// and with its reaped children (the "ps" runs of the snapshot). A last phase
// sends the page's commands on the same schedule from here, one connection
// each, to tell what the commands cost from what the open connections of
// the browser cost the HTTP server.
import fs from 'node:fs';
import http from 'node:http';
import { startApp, startBrowser } from '../tests/browser/app.mjs';

const secs = Number(process.argv[2]) || 30;
const hz = 100; // USER_HZ on Linux

function cpu_ticks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // Fields 14–17 of the file (utime, stime, cutime, cstime) are 12–15 here.
  return { own: Number(f[11]) + Number(f[12]), children: Number(f[13]) + Number(f[14]) };
}

// Nanoseconds each live thread has run (its schedstat), by thread id. The
// clock ticks of /proc/<pid>/stat are too coarse for an idle program.
function thread_ns(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      out.set(tid, Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]));
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// The program's own CPU from its threads' run time, looked at every 250 ms
// so that a thread that ends (a pool thread after its keep-alive) is
// counted up to its last look; its children's from the clock ticks.
async function measure(pid) {
  const a = cpu_ticks(pid);
  const first = thread_ns(pid);
  const last = new Map(first);
  const until = Date.now() + secs * 1000;
  while (Date.now() < until) {
    await new Promise((r) => setTimeout(r, Math.min(250, Math.max(0, until - Date.now()))));
    for (const [tid, ns] of thread_ns(pid)) last.set(tid, ns);
  }
  const b = cpu_ticks(pid);
  let own_ns = 0;
  for (const [tid, ns] of last) own_ns += ns - (first.get(tid) ?? 0);
  const per_minute = (s) => (s * 60) / secs;
  const own = per_minute(own_ns / 1e9);
  return { own, all: own + per_minute((b.children - a.children) / hz) };
}

// One command on a connection of its own (closed after the reply).
function command(app, name, args) {
  const url = new URL(`/ipc/${name}`, app.origin);
  const key = new URL(app.url).searchParams.get('key');
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method: 'POST', agent: false,
      headers: { 'Content-Type': 'application/json', 'X-Tessaron-Key': key, 'X-Tessaron-Window': 'main', Connection: 'close' },
    }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end(JSON.stringify(args));
  });
}

// The page's schedule without a page: snapshot every 2 s, helper status
// every 3 s, history (60 minutes) every 5 s.
function page_schedule(app) {
  const timers = [
    setInterval(() => command(app, 'sysmon', {}).catch(() => {}), 2000),
    setInterval(() => command(app, 'helper_status', {}).catch(() => {}), 3000),
    setInterval(() => command(app, 'sysmon_history', { minutes: 60 }).catch(() => {}), 5000),
  ];
  return () => timers.forEach(clearInterval);
}

const app = await startApp();
let browser = null;
try {
  // Let start-up settle, then the program alone.
  await new Promise((r) => setTimeout(r, 3000));
  const idle = await measure(app.child.pid);

  browser = await startBrowser({ viewport: { width: 1280, height: 800 } });
  const page = browser.context.pages()[0] || (await browser.context.newPage());
  await page.goto(app.url);
  await page.waitForSelector('.frame[data-window="main"]:not(.hidden) iframe', { timeout: 20000 });
  const main = page.frame({ name: 'main' });
  await main.waitForSelector('.sidebar .side-brand', { timeout: 20000 });
  await new Promise((r) => setTimeout(r, 3000));
  const window_open = await measure(app.child.pid);
  await main.click('.sidebar .nav-item:has(.icon--activity)');
  await main.waitForSelector('.system-page .core-cell');
  await main.click('details.stats > summary');
  await new Promise((r) => setTimeout(r, 3000));
  const open = await measure(app.child.pid);
  await browser.close();
  browser = null;
  await new Promise((r) => setTimeout(r, 6000));
  const stop = page_schedule(app);
  const commands_only = await measure(app.child.pid);
  stop();

  const fmt = (s) => `${s.toFixed(2)} s`;
  console.log(`program CPU per minute over ${secs} s (own / with its ps children)`);
  console.log(`  idle, no page:             ${fmt(idle.own)} / ${fmt(idle.all)}`);
  console.log(`  main window open, monitor page: ${fmt(window_open.own)} / ${fmt(window_open.all)}`);
  console.log(`  system page open, polling: ${fmt(open.own)} / ${fmt(open.all)}`);
  console.log(`  the page's commands alone:  ${fmt(commands_only.own)} / ${fmt(commands_only.all)}`);
  console.log(`  ratio: ${(open.own / idle.own).toFixed(2)}× / ${(open.all / idle.all).toFixed(2)}× (target ≤ 2×)`);
} finally {
  if (browser) await browser.close().catch(() => {});
  await app.stop();
}
