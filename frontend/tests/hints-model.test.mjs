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
