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
// An event stream the test opens and drops by hand.
const streams = [];
globalThis.EventSource = class {
  constructor(url) {
    this.url = url;
    this.handlers = {};
    streams.push(this);
  }
  addEventListener(name, fn) {
    (this.handlers[name] ||= []).push(fn);
  }
  removeEventListener(name, fn) {
    this.handlers[name] = (this.handlers[name] || []).filter((f) => f !== fn);
  }
  emit(name, data) {
    for (const fn of this.handlers[name] || []) fn({ data });
  }
};
const { invoke, listen, on_reconnect } = await import('../assets/bridge.js');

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

test('a stream that comes back after a drop has what it missed read again; its first opening does not', () => {
  const events = [];
  let reread = 0;
  listen('volume', ({ payload }) => events.push(payload));
  const stop = on_reconnect(() => { reread += 1; });
  assert.equal(streams.length, 1, 'one stream for the page');
  assert.match(streams[0].url, /^\/events\?page=[0-9a-f]{24}$/);
  streams[0].emit('open');
  streams[0].emit('volume', '{"volume":40}');
  assert.equal(reread, 0);
  streams[0].emit('error');  // dropped; the browser opens it again
  streams[0].emit('open');
  assert.equal(reread, 1);
  assert.deepEqual(events, [{ volume: 40 }]);
  stop();
  streams[0].emit('open');
  assert.equal(reread, 1, 'stopped');
});
