// Work that repeats or waits: polling while the page is in sight, and one
// retry after a pause.

export function retry_once(op, wait = 500) {
  return op().catch(() => new Promise((resolve) => setTimeout(resolve, wait)).then(() => op()));
}

// Whether the page is out of sight: the document is hidden, or the window
// that shows it is (the simulated screen tells its frames; a frame's own
// document stays "visible" while its window is hidden). A change raises
// "visibilitychange" on the document either way.
let window_hidden = false;
if (typeof window !== 'undefined' && window.parent && window.parent !== window) {
  window.addEventListener('message', (e) => {
    if (e.source !== window.parent || e.origin !== location.origin) return;
    const d = e.data;
    if (!d || d.tessaron !== 'visibility' || typeof d.hidden !== 'boolean' || d.hidden === window_hidden) return;
    window_hidden = d.hidden;
    document.dispatchEvent(new Event('visibilitychange'));
  });
}
export function page_hidden() {
  return document.hidden || window_hidden;
}

// Runs `tick` every `period` ms while the page is visible and `alive()`
// holds; a page coming back into view ticks at once. Returns stop().
export function poll(alive, period, tick) {
  let timer = null;
  const stop = () => {
    if (timer) clearInterval(timer);
    timer = null;
    document.removeEventListener('visibilitychange', on_visibility);
  };
  const start = () => {
    if (timer) clearInterval(timer);
    timer = setInterval(() => {
      if (alive()) tick();
      else stop();
    }, period);
  };
  function on_visibility() {
    if (!alive()) {
      stop();
      return;
    }
    if (page_hidden()) {
      if (timer) clearInterval(timer);
      timer = null;
    } else {
      tick();
      start();
    }
  }
  document.addEventListener('visibilitychange', on_visibility);
  if (!page_hidden()) start();
  return stop;
}
