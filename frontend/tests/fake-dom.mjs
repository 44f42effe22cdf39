// Just enough of a document for the widgets that make buttons and text:
// elements with children, classes and click listeners.
class Node_ {
  constructor(type, data = '') {
    this.nodeType = type;
    this.data = data;
    this.childNodes = [];
  }
  get textContent() {
    return this.nodeType === 3 ? this.data : this.childNodes.map((c) => c.textContent).join('');
  }
}

class Element_ extends Node_ {
  constructor(tag) {
    super(1);
    this.tagName = tag.toUpperCase();
    this.listeners = {};
    const set = new Set();
    this.classList = { add: (c) => set.add(c), remove: (c) => set.delete(c), contains: (c) => set.has(c) };
  }
  appendChild(c) {
    this.childNodes.push(c);
    return c;
  }
  replaceChildren(...cs) {
    this.childNodes = cs;
  }
  setAttribute() {}
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
}

const fake = {
  createElement: (tag) => new Element_(tag),
  createTextNode: (data) => new Node_(3, data),
};

// Imports a module with the fake document in place.
export async function with_fake_dom(load) {
  globalThis.document ??= fake;
  return load();
}

export function fake_button(label) {
  return {
    button: () => {
      const b = fake.createElement('button');
      b.appendChild(fake.createTextNode(label));
      b.text = () => b.textContent;
      return b;
    },
    click: (b) => (b.listeners.click || []).forEach((fn) => fn({})),
  };
}
