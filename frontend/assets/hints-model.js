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

// The blocks placed on each target, per event type: one listener per type
// and target serves them all.
const placed = new WeakMap();  // target -> Map(type -> { blocks: Map(block -> record), listener })
let placings = 0;  // numbers the blocks in the order they were placed

// Runs `look` on each of `types` sent to `target` from now until `block`,
// once in the page, has left it. A block is placed before the page holds it
// (the page is attached when its other reads answer): it looks meanwhile
// too, so that an event while the page loads is not lost. The blocks placed
// share one listener per type; a block that has left the page is forgotten
// at the next such event or when another block is placed, and so is one
// never in the page once a block placed after it is (its page was never
// shown). The listener goes with the last block. So a page built again and
// again adds no listener and keeps no block it replaced.
export function look_again_while_placed(target, types, block, look) {
  if (!placed.has(target)) placed.set(target, new Map());
  const by_type = placed.get(target);
  forget_gone(target, by_type);
  const record = { look, number: ++placings, seen: block.isConnected };
  for (const type of types) {
    if (!by_type.has(type)) {
      const entry = { blocks: new Map(), listener: null };
      entry.listener = () => {
        forget_gone(target, by_type);
        for (const r of [...entry.blocks.values()]) r.look();
      };
      by_type.set(type, entry);
      target.addEventListener(type, entry.listener);
    }
    by_type.get(type).blocks.set(block, record);
  }
}

// Drops the blocks that have left the page, those never in it that a newer
// block in the page replaced, and the listeners left with none.
function forget_gone(target, by_type) {
  let newest_in_page = 0;
  for (const entry of by_type.values()) {
    for (const [b, r] of entry.blocks) {
      if (!b.isConnected) continue;
      r.seen = true;
      newest_in_page = Math.max(newest_in_page, r.number);
    }
  }
  for (const [type, entry] of [...by_type]) {
    for (const [b, r] of [...entry.blocks]) {
      if (!b.isConnected && (r.seen || r.number < newest_in_page)) entry.blocks.delete(b);
    }
    if (entry.blocks.size) continue;
    target.removeEventListener(type, entry.listener);
    by_type.delete(type);
  }
}
