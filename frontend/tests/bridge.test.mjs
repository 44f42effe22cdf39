// The transport's numbering of a page's calls: failed calls are named as gone by the next ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const sent = [];
let fail_next = 0;
globalThis.fetch = async (url, init) => {
  sent.push({ command: url.slice('/ipc/'.length), headers: init.headers });
  if (fail_next > 0) {
    fail_next -= 1;
    throw new TypeError('Failed to fetch');
  }
  return { status: 200, text: async () => '{"ok":null}' };
};
const { invoke } = await import('../assets/bridge.js');

test('calls that failed on their way are named by the next calls until one gets through', async () => {
  const numbered = () => sent.map((s) => [s.command, s.headers['X-Tessaron-Seq'], s.headers['X-Tessaron-Gone'] ?? null]);
  assert.equal(await invoke('first'), null);
  fail_next = 2;
  await assert.rejects(invoke('lost'), (e) => e === 'Failed to fetch');
  await assert.rejects(invoke('lost_too'), (e) => e === 'Failed to fetch');
  assert.equal(await invoke('next'), null);
  assert.equal(await invoke('after'), null);
  assert.deepEqual(numbered(), [
    ['first', '1', null],
    ['lost', '2', null],
    ['lost_too', '3', '2'],
    ['next', '4', '2,3'],
    ['after', '5', null],
  ]);
  assert.equal(new Set(sent.map((s) => s.headers['X-Tessaron-Page'])).size, 1, 'one page id');
});
