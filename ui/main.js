// The main page for now: the product's version from the core, the session's state word
// from the "state" event, and the hand button. Marks document.body.dataset.ready once the
// version has arrived and the page listens for the state.
(() => {
  'use strict';
  const put = (id, text) => {
    const el = document.getElementById(id);
    if (el.textContent !== text) el.textContent = text;
  };
  let hand = false;

  QVShell.listen('state', (e) => {
    put('status', String(e.payload.status));
    hand = !!e.payload.my_hand;
    put('hand', hand ? 'Lower hand' : 'Raise hand');
    document.body.dataset.state = String(e.payload.status);
  }).then(() => QVShell.invoke('app_info', {}))
    .then((info) => {
      put('version', String(info.version));
      document.body.dataset.ready = '1';
    })
    .catch((e) => put('note', String(e)));

  document.getElementById('hand').addEventListener('click', () => {
    QVShell.invoke('raise_hand', { up: !hand }).catch((e) => put('note', String(e)));
  });
})();
