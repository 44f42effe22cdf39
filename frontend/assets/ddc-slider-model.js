// The rules of a monitor's slider (brightness or another DDC control): its
// cached reading, the reading an answer gives, where its ticks go and when a
// reading may move it. The view is ddc-slider.js.

export function slider_cache_key(display, code) {
  return `qh.slider.${display}.${code}`;
}

// A cached reading, or null when the stored text is not one.
export function parse_reading(raw) {
  if (raw == null) return null;
  try {
    const r = JSON.parse(raw);
    if (r && typeof r === 'object' && [r.value, r.max, r.min].every((n) => typeof n === 'number' && Number.isFinite(n))) {
      return { value: r.value, max: r.max, min: r.min, hw: !!r.hw };
    }
  } catch {
    // Not a reading.
  }
  return null;
}

// Brightness without hardware control is software dimming, which never goes
// below 20 %.
export function brightness_reading(answer) {
  return { value: answer.percent, max: 100, min: answer.hardware ? 0 : 20, hw: !!answer.hardware };
}

export function ddc_reading(answer) {
  return { value: answer.value, max: answer.max || 100, min: 0, hw: true };
}

// The "brightness" event carries only the percentage: the rest is the last
// reading's, or a hardware 0 to 100 scale before any reading.
export function reading_after_event(last, percent) {
  return { ...(last || { max: 100, min: 0, hw: true }), value: percent };
}

// Ten steps over the range, at least 1 apart.
export function tick_step(reading) {
  return Math.max(1, Math.round((reading.max - reading.min) / 10));
}

// A reading that arrives while the user is moving the slider (within a second
// of the last move) is kept but not shown, so the thumb does not jump back.
export const MOVE_HOLD_MS = 1000;

export function may_show(now, last_input) {
  return now - last_input > MOVE_HOLD_MS;
}

// The software-dimming note is shown under a loud brightness slider only.
export function shows_dimming_note(reading, brightness, quiet) {
  return brightness && !reading.hw && !quiet;
}
