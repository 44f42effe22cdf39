// However a browser test ends, the program and everything its simulated Mac
// started (the fan helper daemon, the launchd supervisor) are stopped and
// its folder removed; a service that outlives its bootout fails the test.
// Each case runs teardown_case.mjs under its own test runner, with a
// TMPDIR of its own so that what it leaves behind can be found.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { have_exe } from './harness.mjs';
import { folder_base, processes_under, running, short_folder } from './app.mjs';

const skip = have_exe() ? false : 'TESSARON_EXE is not set';
const here = new URL('.', import.meta.url).pathname;

function run_case(how, base) {
  const env = { ...process.env, TMPDIR: base, TEARDOWN_CASE: how };
  delete env.NODE_TEST_CONTEXT; // a runner of its own, not a child of this one
  return new Promise((resolve) => {
    execFile(process.execPath, ['--test', '--test-reporter=tap', 'teardown_case.mjs'], { cwd: here, env, timeout: 120000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, output: stdout + stderr });
    });
  });
}

test('however a browser test ends, nothing its simulated Mac started is left running', { skip, timeout: 600000 }, async () => {
  const cases = [
    { how: 'pass', passes: true },
    { how: 'throw', says: /the test failed/ },
    { how: 'hang', says: /timed out after 1000ms/ },
    { how: 'exit' },
    { how: 'signal' },
    { how: 'lost', says: /left running after the test: .*\d+ \S+app\.quillhaven\.helper --helper/ },
    { how: 'setup', says: /setup failed/, no_daemon: true },
  ];
  for (const c of cases) {
    // The case's folders go in this one, so it is made where there is room
    // for one more level.
    const base = short_folder('d', folder_base(2));
    // The simulated Macs' roots there (the browser's own helpers and
    // Playwright's folders, which they end by themselves, are not the
    // harness's to check; the folder the harness gave the browser is).
    const machines = join(base, 't.');
    const harness_folders = () => readdirSync(base).filter((n) => n.startsWith('t.') || n.startsWith('c.'));
    try {
      const { code, output } = await run_case(c.how, base);
      const [, daemon_text, root] = /daemon (\d+) in (\S+)/.exec(output) ?? [];
      const daemon = Number(daemon_text);
      if (!c.no_daemon) {
        assert.ok(daemon > 0, `${c.how}: the daemon ran\n${output}`);
        assert.equal(dirname(root), base, `${c.how}: the machine's folder`);
      }
      assert.equal(code === 0, !!c.passes, `${c.how}: exit ${code}\n${output}`);
      if (c.says) assert.match(output, c.says, c.how);
      assert.deepEqual(processes_under(machines), [], `${c.how}: left running`);
      if (daemon) assert.equal(running(daemon), false, `${c.how}: the daemon`);
      assert.deepEqual(harness_folders(), [], `${c.how}: the machine's and the browser's folders`);
    } finally {
      for (const p of processes_under(base)) process.kill(p.pid, 'SIGKILL');
      rmSync(base, { recursive: true, force: true });
    }
  }
});
