// The program's key: taken from the page's address (and out of it) or from
// its tab, and sent with every call and on the event stream; nothing else
// carries it.
import { test } from 'node:test';
import assert from 'node:assert/strict';

let sent = [];
globalThis.fetch = async (url, init) => {
  sent.push({ url, init });
  return { status: 200, text: async () => '{"ok":null}' };
};
const streams = [];
globalThis.EventSource = class {
  constructor(url, options) {
    this.url = url;
    this.options = options;
    streams.push(this);
  }
  addEventListener() {}
  removeEventListener() {}
};

// A tab's session storage.
class Storage {
  constructor(items) {
    this.items = new Map(Object.entries(items));
  }
  getItem(k) {
    return this.items.has(k) ? this.items.get(k) : null;
  }
  setItem(k, v) {
    this.items.set(k, String(v));
  }
}

const cases = [
  { what: 'the screen opened on the launch link', path: '/index.html', search: '?key=k1', stored: {},
    key: 'k1', address: '/index.html', kept: 'k1' },
  { what: 'a window\'s frame, whose screen keeps the key', path: '/quick.html', search: '?window=quick', stored: { 'tessaron-key': 'k2' },
    key: 'k2', address: null, kept: 'k2' },
  { what: 'a window\'s page opened on its own with the key', path: '/hud.html', search: '?window=hud&key=k3', stored: {},
    key: 'k3', address: '/hud.html?window=hud', kept: 'k3' },
  { what: 'a page with no key anywhere', path: '/index.html', search: '?window=main', stored: {},
    key: '', address: null, kept: null },
];

for (const [i, c] of cases.entries()) {
  test(`the key: ${c.what}`, async () => {
    const addresses = [];
    globalThis.location = { pathname: c.path, search: c.search, hash: '' };
    globalThis.history = { state: null, replaceState: (_state, _title, url) => addresses.push(url) };
    globalThis.sessionStorage = new Storage(c.stored);
    sent = [];
    // A module of its own for each page.
    const bridge = await import(`../assets/bridge.js?page=${i}`);
    assert.equal(await bridge.invoke('probe'), null);
    bridge.listen('volume', () => {});
    assert.deepEqual(addresses, c.address === null ? [] : [c.address], 'the address left in the bar');
    assert.equal(sessionStorage.getItem('tessaron-key'), c.kept, 'what the tab keeps');
    const headers = sent[0].init.headers;
    assert.equal(headers['X-Tessaron-Key'], c.key || undefined, 'the call\'s header');
    assert.equal(sent[0].init.credentials, undefined, 'no cookie asked for');
    const stream = streams.at(-1);
    assert.match(stream.url, c.key ? new RegExp(`^/events\\?page=[0-9a-f]{24}&key=${c.key}$`) : /^\/events\?page=[0-9a-f]{24}$/);
    assert.equal(stream.options, undefined, 'no credentials on the stream');
    assert.deepEqual(bridge.key_headers(), c.key ? { 'X-Tessaron-Key': c.key } : {});
  });
}
