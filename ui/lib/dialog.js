// QVDialog: the modal dialogs that page modules add to the main page, made one way: a
// "modal" backdrop with the dialog role, labelled by its heading, hidden until the page
// opens it (QVApp's openModal), added to the app's frame. The markup is the caller's and
// anything typed by a person in it must already be escaped. Loaded as a page script
// (global QVDialog) and by node's test runner.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVDialog = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';

  // A hidden modal dialog `id` in `document`, labelled by the element `labelledBy` of
  // its markup `html`; appended to #app (or the body) and returned.
  function modal(document, id, labelledBy, html) {
    const el = document.createElement('div');
    el.id = id;
    el.className = 'modal';
    el.setAttribute('role', 'dialog');
    el.setAttribute('aria-modal', 'true');
    el.setAttribute('aria-labelledby', labelledBy);
    el.hidden = true;
    el.innerHTML = html;
    (document.getElementById('app') || document.body).appendChild(el);
    return el;
  }

  return { modal };
});
