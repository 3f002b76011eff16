// The shell global object's core: the command bridge and shell events.
// Runs before any script of the page, in the top frame only.
(function () {
  'use strict';
  if (window.__SHELL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const ipc = handlers && handlers.ipc;
  if (!ipc) return;

  // Taken now, before a page script could replace any of them.
  const send = window.fetch.bind(window);
  const call = Function.prototype.call;
  const bodyOf = call.bind(Object.getOwnPropertyDescriptor(Response.prototype, 'body').get);
  const getReader = call.bind(ReadableStream.prototype.getReader);
  const readChunk = call.bind(ReadableStreamDefaultReader.prototype.read);
  const Decoder = TextDecoder;
  const decode = call.bind(TextDecoder.prototype.decode);
  const join = call.bind(Array.prototype.join);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const toText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  const NONCE = '@IPC_NONCE@';
  const EVENT_TYPE = '@EVENT_TYPE@';

  function base64(view) {
    const bytes = view instanceof ArrayBuffer ? new Uint8Array(view)
      : new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(bin);
  }

  // Calls go as the body of a POST to the shell's own address: a body and its
  // answer cross to the window's process as bytes, where a message and its
  // reply become script strings on both sides, which costs seconds for a
  // document of many megabytes.
  const IPC_URL = 'sealdesk://localhost/__ipc__';
  function transport(text) {
    const init = { method: 'POST', body: text, cache: 'no-store', headers: { 'X-Length-Hint': String(text.length) } };
    return send(IPC_URL, init).then(async (response) => {
      // Read as it arrives: gathering a large answer whole first takes the
      // view twice as long.
      const reader = getReader(bodyOf(response));
      const decoder = new Decoder();
      const parts = [];
      for (;;) {
        const { done, value } = await readChunk(reader);
        if (done) break;
        parts[parts.length] = decode(decoder, value, { stream: true });
      }
      parts[parts.length] = decode(decoder);
      return join(parts, '');
    });
  }

  // Resolves with the command's reply; rejects with the plain error text.
  function invoke(cmd, args) {
    let text;
    try {
      const msg = (args instanceof ArrayBuffer || ArrayBuffer.isView(args))
        ? { cmd: String(cmd), bytes: base64(args), nonce: NONCE }
        : { cmd: String(cmd), args: args === undefined ? {} : args, nonce: NONCE };
      text = stringify(msg);
    } catch (e) {
      return Promise.reject(toText(e));
    }
    return transport(text).then((reply) => {
      const r = parse(reply);
      if (r.ok) return r.value;
      throw String(r.error);
    }, (e) => { throw toText(e); });
  }

  // Shell events (file drops) arrive as a DOM event whose name only this
  // script knows.
  const listeners = new Map();
  window.addEventListener(EVENT_TYPE, (e) => {
    const detail = e.detail || {};
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== detail.event) continue;
      try {
        l.handler({ event: detail.event, id, payload: detail.payload });
      } catch (err) {
        console.error(err);
      }
    }
  });

  async function unlisten(event, eventId) {
    listeners.delete(eventId);
    await invoke('plugin:event|unlisten', { event: String(event), eventId });
  }

  // Resolves with a function that ends the subscription.
  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen: the handler must be a function';
    const name = String(event);
    const id = await invoke('plugin:event|listen', { event: name });
    listeners.set(id, { event: name, handler });
    return () => unlisten(name, id);
  }

  Object.defineProperty(window, '__SHELL__', {
    value: { core: freeze({ invoke }), event: freeze({ listen, unlisten }) },
    enumerable: true,
    writable: false,
    configurable: false,
  });
})();
