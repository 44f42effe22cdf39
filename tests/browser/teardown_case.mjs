// One way for a browser test to end, run by teardown.test.mjs under its own
// test runner: the program is started and the fan helper installed (the
// simulated launchd starts the daemon, whose pid is printed with the
// machine's folder), then the test ends as TEARDOWN_CASE says.
import { test } from 'node:test';
import fs from 'node:fs';
import { join } from 'node:path';
import { start, finish } from './harness.mjs';

const how = process.env.TEARDOWN_CASE;
const launchd = (app, file) => join(app.root, 'tessaron-sim/var/db/launchd', `app.quillhaven.helper.${file}`);

const ends = {
  pass: async () => {},
  throw: async () => {
    throw new Error('the test failed');
  },
  // Never ends: node:test ends the test when its time is up.
  hang: () => new Promise(() => {}),
  exit: () => process.exit(3),
  signal: () => {
    process.kill(process.pid, 'SIGTERM');
    return new Promise(() => {});
  },
  // launchd lost track of the service: its bootout cannot stop the daemon.
  lost: async (app) => fs.rmSync(launchd(app, 'loaded')),
};

if (how === 'setup') {
  test('the setup throws once the program runs', async () => {
    await start({ prepare: () => { throw new Error('setup failed'); } });
  });
} else {
  const app = await start();
  const r = await app.command('helper_install');
  if (r.err) throw new Error(`helper_install: ${r.err}`);
  console.log(`daemon ${fs.readFileSync(launchd(app, 'pid'), 'utf8').trim()} in ${app.root}`);
  // Only the hanging test has a time limit: the others end by themselves.
  const timeout = how === 'hang' ? 1000 : undefined;
  test(`a test that ends: ${how}`, { timeout }, () => finish(app, () => ends[how](app)));
}
