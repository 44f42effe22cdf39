// The transport between the pages and the program. This module alone knows
// how a command travels (one POST per call) and how events arrive (one
// Server-Sent Events stream per page); everything else calls the command
// table in api.js and listens through `listen`.
//
// A command is answered 200 {"ok": value} or {"err": "text"}; any other
// status is a failure whose body is plain text. Failures reject with the
// text itself (a string), the way the back end words it.

const PAGE_WINDOWS = { 'index.html': 'main', 'quick.html': 'quick', 'hud.html': 'hud' };

// The program's key for this run. The launch link brings it in the address
// ("?key="); the page keeps it in its tab's session storage, which belongs to
// this tab and this origin, the port included (no page on another port of
// the host reads it, and the windows' frames share it with the screen), and
// takes it out of the address bar. It goes with every request: a header, or
// for the event stream, which can set none, its address. Nothing of it is
// left with the browser to send on its own (no cookie).
const KEY_ITEM = 'tessaron-key';
let key = null;

let label = null;
// Names this page in the shell's ordering of its calls; the event stream
// carries it too, so the shell forgets the page when the stream closes.
const page_id = new_page_id();
let seq = 0;
// Numbers of calls that failed on their way (the program may never have seen
// them). The next calls name them, so the program does not hold this page's
// later calls waiting for them; forgotten once a call that named them got
// through.
let gone = [];

// The window this page is shown in: "?window=<label>" when the screen gave
// one, else by page.
export function window_label() {
  if (label) return label;
  let found = null;
  try {
    found = new URLSearchParams(location.search).get('window');
  } catch {
    found = null;
  }
  if (!found) {
    let file = '';
    try {
      file = location.pathname.split('/').pop() || 'index.html';
    } catch {
      file = 'index.html';
    }
    found = PAGE_WINDOWS[file] || 'main';
  }
  label = found;
  return label;
}

// The key, read once: from this page's address (taken out of it), else
// from the tab; '' when neither has one (the program then refuses the calls).
export function shell_key() {
  if (key !== null) return key;
  let found = '';
  try {
    const params = new URLSearchParams(location.search);
    found = params.get('key') || '';
    if (found) {
      params.delete('key');
      const rest = params.toString();
      history.replaceState(history.state, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
    }
  } catch {
    found = '';
  }
  try {
    if (found) sessionStorage.setItem(KEY_ITEM, found);
    else found = sessionStorage.getItem(KEY_ITEM) || '';
  } catch {
    // No storage: the key serves this page alone.
  }
  key = found;
  return key;
}

// The header that proves a request is the page's.
export function key_headers() {
  const k = shell_key();
  return k ? { 'X-Tessaron-Key': k } : {};
}

function new_page_id() {
  try {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  } catch {
    return Math.random().toString(36).slice(2) + Date.now().toString(36);
  }
}

function text_of(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// Sends one command; resolves with the reply's JSON value, rejects with the
// failure text.
export async function invoke(command, args = {}) {
  seq += 1;
  const number = seq;
  const naming = gone;
  const headers = {
    ...key_headers(),
    'Content-Type': 'application/json',
    'X-Tessaron-Window': window_label(),
    'X-Tessaron-Page': page_id,
    'X-Tessaron-Seq': String(number),
  };
  if (naming.length) headers['X-Tessaron-Gone'] = naming.join(',');
  let res;
  try {
    res = await fetch('/ipc/' + encodeURIComponent(command), {
      method: 'POST',
      cache: 'no-store',
      headers,
      body: JSON.stringify(args ?? {}),
    });
  } catch (e) {
    gone = [...gone, number].slice(-64);
    throw text_of(e);
  }
  if (naming.length) gone = gone.filter((n) => !naming.includes(n));
  const body = await res.text().catch(() => '');
  if (res.status !== 200) throw body || `${res.status} ${res.statusText}`.trim();
  let reply;
  try {
    reply = JSON.parse(body);
  } catch {
    throw body;
  }
  if (reply && typeof reply === 'object' && 'err' in reply) throw typeof reply.err === 'string' ? reply.err : JSON.stringify(reply.err);
  return reply && typeof reply === 'object' && 'ok' in reply ? reply.ok : null;
}

let source = null;
let opened_before = false;
const reconnect_hooks = new Set();

function event_source() {
  if (source) return source;
  const k = shell_key();
  source = new EventSource(`/events?page=${page_id}${k ? `&key=${encodeURIComponent(k)}` : ''}`);
  source.addEventListener('open', () => {
    if (opened_before) for (const fn of Array.from(reconnect_hooks)) fn();
    opened_before = true;
  });
  return source;
}

// Calls `fn` whenever the event stream comes back after it dropped (the
// program closes a stream that falls too far behind, or it restarted): the
// events sent meanwhile are lost, so what they would have updated has to be
// read again. Returns the function that stops it.
export function on_reconnect(fn) {
  try {
    event_source();
  } catch {
    return () => {};
  }
  reconnect_hooks.add(fn);
  return () => reconnect_hooks.delete(fn);
}

// Calls `handler({event, payload})` for every event of that name; returns the
// function that stops listening.
export function listen(event, handler) {
  let es;
  try {
    es = event_source();
  } catch {
    return () => {};
  }
  const fn = (e) => {
    let payload = null;
    if (e.data) {
      try {
        payload = JSON.parse(e.data);
      } catch {
        payload = null;
      }
    }
    handler({ event, payload });
  };
  es.addEventListener(event, fn);
  return () => es.removeEventListener(event, fn);
}
