// QVShell: the one way a page reaches the application. Pages call commands (invoke,
// rawInvoke), listen for events (listen) and open byte channels (Channel) through it and
// nothing else, so the same pages run in the desktop shell and in the test kit's browser
// shell. Loaded as the first script of every page; defines the global QVShell.
//
// Every call settles exactly once: resolved with the command's JSON value, or rejected
// with a CommandFailure: its failure text, shown as it is (it is a String object, so
// String(e), e.message and string methods give the text), and beside it `kind`, the word
// a page decides on ("signed_out", "not_in_session", "timeout", "failed"), never the text.
(() => {
  'use strict';
  if (window.QVShell) return;

  class CommandFailure extends String {
    constructor(text, kind) {
      super(text === undefined || text === null ? '' : text);
      this.kind = typeof kind === 'string' && kind ? kind : 'failed';
    }
    get message() { return String(this); }
  }
  const failure = (text, kind) => new CommandFailure(typeof text === 'string' ? text : String(text), kind);

  const pending = new Map();   // call id -> {resolve, reject}
  const listeners = new Map(); // event name -> Set of handlers
  const channels = new Map();  // channel id -> Channel
  let nextCall = 1;
  let nextChannel = 1;

  function settle(id, ok, value, kind) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(failure(value, kind));
  }

  function deliverEvent(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of [...set]) {
      try { fn({ event: name, payload }); } catch (e) { console.error(e); }
    }
  }

  function deliverChannel(id, bytes) {
    const ch = channels.get(id);
    if (ch && ch.onmessage) ch.onmessage(bytes);
  }

  // Splits a stream of [u32 little-endian length][bytes] messages.
  function messageSplitter(onMessage) {
    let buf = new Uint8Array(0);
    return (chunk) => {
      const joined = new Uint8Array(buf.length + chunk.length);
      joined.set(buf, 0);
      joined.set(chunk, buf.length);
      let at = 0;
      while (joined.length - at >= 4) {
        const n = new DataView(joined.buffer, at, 4).getUint32(0, true);
        if (joined.length - at - 4 < n) break;
        onMessage(joined.slice(at + 4, at + 4 + n));
        at += 4 + n;
      }
      buf = joined.slice(at);
    };
  }

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
  let transport;

  if (handler) {
    // Desktop shell: calls through the script-message handler, raw bodies and channels
    // through the page's own origin, events evaluated into the page by the shell.
    transport = {
      window: window.__qvWindowLabel || '',
      call(id, cmd, args) {
        handler.postMessage({ cmd, args: JSON.stringify(args === undefined ? {} : args) })
          .then((r) => settle(id, r.ok, r.v, r.k), (e) => settle(id, false, String(e && e.message || e)));
      },
      raw(id, cmd, bytes, headers) {
        fetch('/__ipc/' + encodeURIComponent(cmd), { method: 'POST', body: bytes, headers: headers || {} })
          .then((r) => r.json())
          .then((r) => settle(id, r.ok, r.v, r.k), (e) => settle(id, false, String(e && e.message || e)));
      },
      open(id) {
        fetch('/__channel/' + id).then(async (r) => {
          const split = messageSplitter((m) => deliverChannel(id, m));
          const reader = r.body.getReader();
          for (;;) {
            const { value, done } = await reader.read();
            if (done) return;
            split(value);
          }
        }).catch(() => {});
      },
    };
    window.__qvShellEvent = deliverEvent;
  } else {
    // Browser shell: one WebSocket carries calls, replies, events and channel bytes.
    const label = new URLSearchParams(location.search).get('window') || 'main';
    const ws = new WebSocket(`ws://${location.host}/__ws?window=${encodeURIComponent(label)}`);
    ws.binaryType = 'arraybuffer';
    const queue = [];
    const send = (m) => { if (ws.readyState === 1) ws.send(m); else queue.push(m); };
    ws.onopen = () => { for (const m of queue.splice(0)) ws.send(m); };
    ws.onclose = () => {
      for (const id of [...pending.keys()]) settle(id, false, 'The application is not reachable');
    };
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') {
        const m = JSON.parse(e.data);
        if (m.t === 'reply') settle(m.id, m.ok, m.v, m.k);
        else if (m.t === 'event') deliverEvent(m.name, m.payload);
        return;
      }
      const all = new Uint8Array(e.data);
      if (all.length < 4) return;
      deliverChannel(new DataView(e.data).getUint32(0, true), all.slice(4));
    };
    transport = {
      window: label,
      call(id, cmd, args) { send(JSON.stringify({ t: 'call', id, cmd, args: args === undefined ? {} : args })); },
      raw(id, cmd, bytes, headers) {
        const head = new TextEncoder().encode(JSON.stringify({ t: 'raw', id, cmd, headers: headers || {} }));
        const body = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
        const frame = new Uint8Array(4 + head.length + body.length);
        new DataView(frame.buffer).setUint32(0, head.length, true);
        frame.set(head, 4);
        frame.set(body, 4 + head.length);
        send(frame);
      },
      open() {},
    };
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      transport.call(id, cmd, args);
    });
  }

  function rawInvoke(cmd, bytes, headers) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      transport.raw(id, cmd, bytes, headers);
    });
  }

  // Resolves to a function that stops listening. Rejects when the window may not listen.
  async function listen(event, fn) {
    let set = listeners.get(event);
    const first = !set;
    if (first) listeners.set(event, (set = new Set()));
    set.add(fn);
    try {
      if (first) await invoke('shell:event:listen', { event });
    } catch (e) {
      set.delete(fn);
      if (!set.size) listeners.delete(event);
      throw e;
    }
    return () => {
      set.delete(fn);
      if (!set.size && listeners.get(event) === set) {
        listeners.delete(event);
        invoke('shell:event:unlisten', { event }).catch(() => {});
      }
    };
  }

  // A channel of byte messages from the core. Pass it as a command argument; it travels as
  // its "__CHANNEL__:" text.
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || null;
      channels.set(this.id, this);
      transport.open(this.id);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }

  const win = {
    label: transport.window,
    call(op, args) { return invoke('shell:window:' + op, args || {}); },
  };

  window.QVShell = Object.freeze({ invoke, rawInvoke, listen, Channel, window: win });
})();
