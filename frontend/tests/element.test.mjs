// The element function against a small stand-in for the document: enough
// to see which children and attributes it creates.
import { test } from 'node:test';
import assert from 'node:assert/strict';

class Node_ {
  constructor(nodeType) {
    this.nodeType = nodeType;
    this.childNodes = [];
  }
  appendChild(c) {
    this.childNodes.push(c);
    return c;
  }
  replaceChildren(...cs) {
    this.childNodes = cs;
  }
  get textContent() {
    return this.nodeType === 3 ? this.data : this.childNodes.map((c) => c.textContent).join('');
  }
}
class Element_ extends Node_ {
  constructor(tag) {
    super(1);
    this.tagName = tag.toUpperCase();
    this.attributes = {};
    this.listeners = {};
    this.className = '';
  }
  setAttribute(n, v) {
    this.attributes[n] = v;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
}
globalThis.document = {
  createElement: (tag) => new Element_(tag),
  createTextNode: (data) => Object.assign(new Node_(3), { data }),
};

const { element, replace_children } = await import('../assets/dom.js');

test('children: the number 0 is shown; absent, null, false, true and "" are skipped', () => {
  const el = element('span', {}, 0, null, undefined, false, true, '', 'a', 7, [1, [0, null]]);
  assert.deepEqual(el.childNodes.map((c) => c.data), ['0', 'a', '7', '1', '0']);
  assert.equal(el.textContent, '0a710');
});

test('text that looks like markup stays text', () => {
  const name = '<img src=x onerror=alert(1)>';
  const el = element('h2', { title: name }, name);
  assert.equal(el.childNodes.length, 1);
  assert.equal(el.childNodes[0].nodeType, 3);
  assert.equal(el.childNodes[0].data, name);
  assert.equal(el.attributes.title, name);
});

test('attributes: listeners, class, flags', () => {
  const click = () => {};
  const el = element('button', { onclick: click, class: 'btn-primary', disabled: '', hidden: false, title: undefined, 'data-n': 0, onfoo: 'text' }, 'x');
  assert.deepEqual(el.listeners, { click: [click] });
  assert.equal(el.className, 'btn-primary');
  assert.deepEqual(el.attributes, { disabled: '', 'data-n': '0', onfoo: 'text' });
});

test('child elements are appended in order and re-rendering replaces them', () => {
  const inner = element('b', {}, 'bold');
  const el = element('p', {}, 'x', inner, 'y');
  assert.deepEqual(el.childNodes.map((c) => c.tagName || c.data), ['x', 'B', 'y']);
  replace_children(el, 'z', 0);
  assert.equal(el.textContent, 'z0');
});
