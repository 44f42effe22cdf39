// The room a window keeps below its content for the keep-or-revert banner,
// which shows over the window's bottom edge.
//
//   follow_room(banner)  the banner is in the page: the room follows its
//                        size from now on
//   leave_room(banner)   the banner has left the page
//
// While the banner shows, the page's root element carries in --banner-room
// how far up from the window's bottom edge it reaches; "0px" when no banner
// shows. The style sheet pads the end of the window's scrolling content by
// that much, so its last lines can be scrolled clear of the banner.

let sizes = null;
let shown = null;

// How far the banner, fixed to the window's bottom, reaches up; 0 when none
// shows.
function reach(el) {
  if (!el || !el.isConnected || !el.offsetHeight) return 0;
  return Math.ceil(el.offsetHeight + (parseFloat(getComputedStyle(el).bottom) || 0));
}

function room_changed() {
  document.documentElement.style.setProperty('--banner-room', `${reach(shown)}px`);
}

export function follow_room(banner) {
  shown = banner;
  if (!sizes && typeof ResizeObserver !== 'undefined') sizes = new ResizeObserver(room_changed);
  sizes?.observe(banner);
  room_changed();
}

export function leave_room(banner) {
  sizes?.unobserve(banner);
  if (shown === banner) shown = null;
  room_changed();
}
