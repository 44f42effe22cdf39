// The element function: builds elements from tags, attributes and children.
//
// Texts that come from outside the front end (display and process names,
// back-end errors, file contents) always go into the page as text nodes or
// attribute values, never as markup: nothing here parses HTML.

// Skipped children: absent, null, false, true and the empty text. The number
// 0 is a value and is shown.
export function is_empty_child(c) {
  return c === undefined || c === null || c === false || c === true || c === '';
}

function append_children(el, children) {
  for (const c of children) {
    if (Array.isArray(c)) append_children(el, c);
    else if (is_empty_child(c)) continue;
    else if (typeof c === 'object' && typeof c.nodeType === 'number') el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

// element('button', {class: 'btn', onclick: fn, title: name}, 'text', child…)
// "on…" with a function listens; "class" is the class name; any other
// attribute is set as text unless undefined or false ("" sets a flag).
export function element(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2), value);
    } else if (name === 'class') {
      if (value !== undefined && value !== false && value !== null) el.className = String(value);
    } else if (value !== undefined && value !== false && value !== null) {
      el.setAttribute(name, String(value));
    }
  }
  append_children(el, children);
  return el;
}

export const h = element;

// Replaces an element's children wholesale.
export function replace_children(el, ...children) {
  el.replaceChildren();
  append_children(el, children);
  return el;
}
