// The room a window keeps below its content for what shows over its bottom
// edge: the toast stack and the keep-or-revert banner.
//
//   follow_room(el)  el (the stack, or a banner) is in the page: the room
//                    follows its size from now on
//   leave_room(el)   el has left the page
//
// While either shows, the page's root element carries how far up from the
// window's bottom edge they reach:
//   --banner-room  the banner alone (the toasts stand above it)
//   --toast-room   the banner and the toasts together
// both "0px" when nothing shows. The style sheet pads the end of each
// window's scrolling content by --toast-room, so its last lines can be
// scrolled clear of them; a window whose height follows its content (the
// quick panel) grows by as much instead.

let sizes = null;

// How far `el`, fixed to the window's bottom, reaches up; 0 when it shows
// nothing (an empty stack has no height).
function reach(el) {
  if (!el || !el.isConnected || !el.offsetHeight) return 0;
  return Math.ceil(el.offsetHeight + (parseFloat(getComputedStyle(el).bottom) || 0));
}

function room_changed() {
  const root = document.documentElement.style;
  const banner = reach(document.querySelector('.confirm'));
  root.setProperty('--banner-room', `${banner}px`);
  // Read after the banner's room is set: the stack stands on it.
  const toasts = reach(document.getElementById('toasts'));
  root.setProperty('--toast-room', `${Math.max(banner, toasts)}px`);
}

export function follow_room(el) {
  if (!sizes) {
    if (typeof ResizeObserver === 'undefined') return;
    sizes = new ResizeObserver(room_changed);
  }
  sizes.observe(el);
  room_changed();
}

export function leave_room(el) {
  sizes?.unobserve(el);
  room_changed();
}
