// Text being typed outlives the redraws that would rebuild its field.
//
//   typing()              whether the focus is in a field that takes text
//   unless_typing(redraw) runs `redraw` now or, while the user types, once
//                         the focus has left the field
//
// A redraw asked for while the user types waits; when the focus leaves the
// field (the name is entered, the edit cancelled, another control clicked)
// every waiting redraw runs once, in the order first asked for, however
// often each was asked for meanwhile.

export function typing() {
  const el = document.activeElement;
  if (!el) return false;
  if (el.tagName === 'TEXTAREA') return true;
  return el.tagName === 'INPUT' && el.type !== 'range' && el.type !== 'checkbox';
}

const waiting = new Set();
let listening = false;

function run_waiting() {
  if (typing()) return;
  const due = Array.from(waiting);
  waiting.clear();
  for (const redraw of due) redraw();
}

export function unless_typing(redraw) {
  if (!typing()) return redraw();
  waiting.add(redraw);
  if (!listening) {
    listening = true;
    // Where the focus went is known only after "focusout" has run.
    document.addEventListener('focusout', () => setTimeout(run_waiting, 0));
  }
  return undefined;
}
