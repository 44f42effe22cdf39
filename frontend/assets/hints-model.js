// The rules of the setup hints that need no page: which hints apply, which
// of several looks counts, and when a hints block looks again.

// Which hints apply, from the two statuses (null when unknown).
export function hints_wanted(keys, helper, fans, dismissed) {
  const out = [];
  const s = keys?.settings;
  if (keys && keys.trusted === false && s && (s.brightness || s.volume) && !dismissed.includes('keys')) out.push('keys');
  if (helper && helper.running === false && fans && !dismissed.includes('fans')) out.push('fans');
  return out;
}

// `ask` wrapped so that only the newest answer counts: looks numbered in
// the order they were asked; one that answers after a later one did is
// dropped, and its caller gets the later answer. So a slow status read from
// before an install cannot bring back a hint the install ended.
export function newest_only(ask) {
  let asked = 0;
  let answered = 0;
  let latest;
  return async (...args) => {
    const seq = ++asked;
    const value = await ask(...args);
    if (seq > answered) {
      answered = seq;
      latest = value;
    }
    return latest;
  };
}

// Sent on the window when the fan helper was installed or removed, from
// wherever it was: every hints block then looks again.
export const HELPER_CHANGED = 'tessaron-helper-changed';

// The events after which a hints block looks again: the window's focus
// (back from the system's settings) and a change of the helper.
export const LOOK_AGAIN_ON = Object.freeze(['focus', HELPER_CHANGED]);

// Runs `look` on each of `types` sent to `target` while `block` is in the
// page; the first such event after it has left removes the listeners.
export function look_again_while_placed(target, types, block, look) {
  const on_event = () => {
    if (block.isConnected) look();
    else for (const type of types) target.removeEventListener(type, on_event);
  };
  for (const type of types) target.addEventListener(type, on_event);
}
