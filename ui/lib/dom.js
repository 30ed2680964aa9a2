// QVDom: writes to an element that leave it alone when it already shows what is asked.
// The pages redraw from the core's whole state on every push (twice a second, changed or
// not); each write here compares first, so an unchanged state changes nothing in the
// document and costs no style or layout work. A null element is ignored. Loaded as a page
// script (global QVDom) before the scripts that use it.
(() => {
  'use strict';

  // The element's text; null and undefined write the empty text. A text alone in its
  // element is changed in place: replacing its node between a press and a release on it
  // (a clock ticking in a button) would make the browser drop that click.
  function put(el, text) {
    const t = String(text == null ? '' : text);
    if (!el) return;
    const only = el.firstChild;
    if (only && only === el.lastChild && only.nodeType === Node.TEXT_NODE) {
      if (only.data !== t) only.data = t;
    } else if (el.textContent !== t) {
      el.textContent = t;
    }
  }

  // An attribute: false, null and undefined remove it, true sets it empty, anything else
  // sets its text.
  function attr(el, name, value) {
    if (!el) return;
    if (value === null || value === undefined || value === false) {
      if (el.hasAttribute(name)) el.removeAttribute(name);
    } else {
      const v = value === true ? '' : String(value);
      if (el.getAttribute(name) !== v) el.setAttribute(name, v);
    }
  }

  // Shows or hides the element through its hidden attribute.
  const showEl = (el, on) => attr(el, 'hidden', !on);

  // The element's whole class list, as one text.
  function setClass(el, cls) {
    if (el && el.className !== cls) el.className = cls;
  }

  // A custom property of the element's own style.
  function setVar(el, name, value) {
    if (el && el.style.getPropertyValue(name) !== value) el.style.setProperty(name, value);
  }

  // The element's markup, compared with what the element holds now (so a change made by
  // somebody else is written over). The markup must already be escaped.
  function setMarkup(el, html) {
    if (el && el.innerHTML !== html) el.innerHTML = html;
  }

  window.QVDom = Object.freeze({ put, attr, showEl, setClass, setVar, setMarkup });
})();
