// The page's side of the bridge, injected into the top frame before the page's own scripts.
// invoke(cmd, args) posts the call key followed by {cmd, args} as JSON to the "veltrane_ipc"
// handler; the program answers with an envelope {ok, value | error}: the promise resolves with
// the value or rejects with the bare error text. The program puts a fresh key in place of the
// mark below each time it starts; it stays in this closure, so frames, which see the handler
// too, cannot make calls.
(function () {
  'use strict';
  if (window.__VELTRANE_INTERNALS__) return;

  const callKey = '__VELTRANE_CALL_KEY__';
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.veltrane_ipc;
  const callbacks = new Map();

  function newCallbackId() {
    const buf = new Uint32Array(1);
    let id = 0;
    do {
      window.crypto.getRandomValues(buf);
      id = buf[0];
    } while (id === 0 || callbacks.has(id));
    return id;
  }

  function transformCallback(fn, once = false) {
    const id = newCallbackId();
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      return fn && fn(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const cb = callbacks.get(id);
    if (cb) cb(data);
  }

  function invoke(cmd, args = {}) {
    if (!channel) return Promise.reject('IPC channel unavailable');
    let message;
    try {
      message = callKey + JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then((reply) => {
      const envelope = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (envelope && envelope.ok) return envelope.value;
      throw envelope ? envelope.error : 'no answer';
    });
  }

  Object.defineProperty(window, '__VELTRANE_INTERNALS__', {
    value: Object.freeze({
      invoke,
      transformCallback,
      unregisterCallback,
      runCallback,
      metadata: { currentWindow: { label: 'main' }, currentWebview: { label: 'main' } },
    }),
    writable: false,
    configurable: false,
  });

  // The global interface (also what the front end's own module wraps).
  const listeners = new Map(); // eventId -> { event, callbackId }

  async function listen(event, handler) {
    const callbackId = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen',
                             { event, target: { kind: 'Any' }, handler: callbackId });
    } catch (e) {
      unregisterCallback(callbackId);
      throw e;
    }
    listeners.set(eventId, { event, callbackId });
    return eventId;
  }

  async function unlisten(eventId) {
    const entry = listeners.get(eventId);
    if (entry) {
      listeners.delete(eventId);
      unregisterCallback(entry.callbackId);
    }
    await invoke('plugin:event|unlisten', { event: entry ? entry.event : '', eventId });
  }

  window.__VELTRANE__ = {
    core: { invoke, transformCallback },
    event: {
      listen,
      unlisten,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    },
    app: {
      getVersion: () => invoke('plugin:app|version'),
      getName: () => invoke('plugin:app|name'),
      getIdentifier: () => invoke('plugin:app|identifier'),
    },
    shell: {
      open: (path, openWith) =>
        invoke('plugin:shell|open', openWith === undefined ? { path } : { path, with: openWith }),
    },
    process: {
      exit: (code = 0) => invoke('plugin:process|exit', { code }),
      relaunch: () => invoke('plugin:process|restart'),
    },
    notification: {},
    updater: {
      check: (options = {}) => invoke('plugin:updater|check', options),
    },
  };
})();
