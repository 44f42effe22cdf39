// The setup hints' rules: which hints apply, the newest look winning, and
// the events that make a placed block look again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hints_wanted, newest_only, look_again_while_placed, LOOK_AGAIN_ON, HELPER_CHANGED } from '../assets/hints-model.js';

test('hints: keys without trust and a used key setting, fans without a running helper on a Mac with fans', () => {
  const keys = (trusted, brightness, volume) => ({ trusted, settings: { brightness, volume } });
  const cases = [
    [keys(false, true, false), { running: false }, true, [], ['keys', 'fans']],
    [keys(false, false, true), { running: true }, true, [], ['keys']],
    [keys(false, false, false), { running: false }, false, [], []],
    [keys(true, true, true), { running: false }, true, ['fans'], []],
    [null, null, true, [], []],  // statuses unknown: no hint of either kind
    [keys(false, true, true), { running: false }, true, ['keys'], ['fans']],
  ];
  for (const [k, helper, fans, dismissed, want] of cases) {
    assert.deepEqual(hints_wanted(k, helper, fans, dismissed), want, JSON.stringify([k, helper, fans, dismissed]));
  }
});

// A look asked before the helper was installed answers after the look asked
// once it was: its stale "not running" must not bring the hint back.
test('looks answering out of order: the newest asked that answered wins, a late older answer is dropped', async () => {
  const pending = [];
  const look = newest_only(() => new Promise((resolve) => pending.push(resolve)));
  const before_install = look();
  const after_install = look();
  pending[1]([]);
  assert.deepEqual(await after_install, []);
  pending[0](['fans']);
  assert.deepEqual(await before_install, [], 'the older look gives the newer answer');
  const again = look();
  pending[2](['fans']);
  assert.deepEqual(await again, ['fans'], 'a newer look counts again');
});

test('a placed hints block looks again on focus and after the helper changed; once gone, it stops listening', () => {
  assert.deepEqual(LOOK_AGAIN_ON, ['focus', HELPER_CHANGED]);
  const target = new EventTarget();
  const block = { isConnected: true };
  let looks = 0;
  look_again_while_placed(target, LOOK_AGAIN_ON, block, () => looks++);
  target.dispatchEvent(new Event(HELPER_CHANGED));
  target.dispatchEvent(new Event('focus'));
  target.dispatchEvent(new Event('blur'));
  assert.equal(looks, 2);
  block.isConnected = false;
  target.dispatchEvent(new Event('focus'));
  block.isConnected = true;  // were it placed again, nobody listens any more
  target.dispatchEvent(new Event(HELPER_CHANGED));
  target.dispatchEvent(new Event('focus'));
  assert.equal(looks, 2);
});

// Every page render builds a hints block; the one it replaces has left the
// page. Listeners must not pile up on the window with each render, nor keep
// the replaced blocks (and what their looks hold) alive.
test('hints blocks built again and again share one listener per event; a replaced block is dropped', () => {
  const target = new EventTarget();
  let live = 0;
  const add = target.addEventListener.bind(target);
  const remove = target.removeEventListener.bind(target);
  target.addEventListener = (type, fn) => { live++; add(type, fn); };
  target.removeEventListener = (type, fn) => { live--; remove(type, fn); };

  const looks = [];
  const blocks = [];
  for (let i = 0; i < 100; i++) {
    if (blocks.length) blocks.at(-1).isConnected = false;
    blocks.push({ isConnected: true });
    look_again_while_placed(target, LOOK_AGAIN_ON, blocks.at(-1), () => looks.push(i));
  }
  assert.equal(live, 2);
  target.dispatchEvent(new Event('focus'));
  assert.deepEqual(looks, [99]);

  // A replaced block placed again is not heard any more; two placed at
  // once each look.
  blocks[0].isConnected = true;
  target.dispatchEvent(new Event(HELPER_CHANGED));
  assert.deepEqual(looks, [99, 99]);
  const second = { isConnected: true };
  look_again_while_placed(target, LOOK_AGAIN_ON, second, () => looks.push('second'));
  target.dispatchEvent(new Event('focus'));
  assert.deepEqual(looks, [99, 99, 99, 'second']);
  assert.equal(live, 2);

  // All gone: the next event takes the listeners away.
  blocks.at(-1).isConnected = false;
  second.isConnected = false;
  target.dispatchEvent(new Event('focus'));
  target.dispatchEvent(new Event(HELPER_CHANGED));
  assert.equal(live, 0);
  assert.deepEqual(looks, [99, 99, 99, 'second']);
});

// A page's hints block is placed while the page is built, before the page
// is attached (after its other reads answer). Events while it loads must
// neither drop it nor be lost to it.
test('a hints block placed before its page is attached looks meanwhile and keeps looking once attached', () => {
  const target = new EventTarget();
  const looks = [];
  const old_block = { isConnected: true };
  look_again_while_placed(target, LOOK_AGAIN_ON, old_block, () => looks.push('old'));
  const new_block = { isConnected: false };
  look_again_while_placed(target, LOOK_AGAIN_ON, new_block, () => looks.push('new'));
  target.dispatchEvent(new Event('focus'));  // while the new page loads
  assert.deepEqual(looks, ['old', 'new']);
  old_block.isConnected = false;  // the new page replaces the old one
  new_block.isConnected = true;
  target.dispatchEvent(new Event(HELPER_CHANGED));
  target.dispatchEvent(new Event('focus'));
  assert.deepEqual(looks, ['old', 'new', 'new', 'new']);
  new_block.isConnected = false;  // and leaves in its turn
  target.dispatchEvent(new Event('focus'));
  assert.deepEqual(looks, ['old', 'new', 'new', 'new']);
});

test('a hints block never attached is dropped once a block placed after it is in the page', () => {
  const target = new EventTarget();
  let live = 0;
  const add = target.addEventListener.bind(target);
  const remove = target.removeEventListener.bind(target);
  target.addEventListener = (type, fn) => { live++; add(type, fn); };
  target.removeEventListener = (type, fn) => { live--; remove(type, fn); };
  const looks = [];
  const first = { isConnected: false };
  look_again_while_placed(target, LOOK_AGAIN_ON, first, () => looks.push('first'));
  const other = { isConnected: true };  // placed meanwhile elsewhere: no reason to drop `first`
  look_again_while_placed(target, ['focus'], other, () => looks.push('other'));
  first.isConnected = true;
  target.dispatchEvent(new Event(HELPER_CHANGED));
  assert.deepEqual(looks, ['first']);

  // A page built and never shown (another view won): its block goes as
  // soon as a later block is in the page.
  const abandoned = { isConnected: false };
  look_again_while_placed(target, LOOK_AGAIN_ON, abandoned, () => looks.push('abandoned'));
  first.isConnected = false;
  other.isConnected = false;
  const shown = { isConnected: true };
  look_again_while_placed(target, LOOK_AGAIN_ON, shown, () => looks.push('shown'));
  target.dispatchEvent(new Event('focus'));
  assert.deepEqual(looks, ['first', 'shown']);
  shown.isConnected = false;
  target.dispatchEvent(new Event('focus'));
  target.dispatchEvent(new Event(HELPER_CHANGED));
  assert.equal(live, 0);
});
