// Stands in for the desktop shell's injected scripts: defines the frozen
// window.__SHELL__ before any page script runs, in the top frame only.
// invoke goes to the test host, which answers through the real back end.
(() => {
  if (window !== window.top || window.__SHELL__) return;
  // Set by openApp's shellOptions: { noUpdater, noProcess } leave those out.
  const options = window.__SEALDESK_TEST_OPTIONS__ || {};

  // Captured now so page code cannot change what the bridge uses.
  const fetchFn = window.fetch.bind(window);
  const stringify = JSON.stringify;

  function post(path, body) {
    return fetchFn(path, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: stringify(body),
    }).then((r) => r.json());
  }

  function record(ns, fn, args) {
    return post('/__shell/record', { ns, fn, args }).then(() => undefined);
  }

  const core = Object.freeze({
    // Resolves with the reply value; rejects with the plain error text.
    invoke(cmd, args) {
      return post('/__shell/invoke', { cmd: String(cmd), args: args === undefined ? {} : args })
        .then((answer) => (answer.ok ? answer.value : Promise.reject(String(answer.error))));
    },
  });

  const listeners = new Map();
  let nextListener = 1;
  const event = Object.freeze({
    // Resolves with a function that removes the handler.
    listen(name, handler) {
      const id = nextListener++;
      listeners.set(id, { name: String(name), handler });
      return Promise.resolve(() => { listeners.delete(id); });
    },
    unlisten(name, id) {
      listeners.delete(id);
      return Promise.resolve();
    },
  });
  // Tests deliver shell events (file drops) through this window event.
  window.addEventListener('sealdesk-test-shell-event', (e) => {
    const { name, payload } = e.detail || {};
    for (const [id, l] of listeners) {
      if (l.name === name) l.handler({ event: name, id, payload });
    }
  });

  const processNs = Object.freeze({
    exit(code = 0) { return record('process', 'exit', [code]); },
    // Fails when the test scripted host.relaunch = { error }.
    relaunch() {
      return post('/__shell/record', { ns: 'process', fn: 'relaunch', args: [] }).then((a) =>
        a && a.error !== undefined ? Promise.reject(String(a.error)) : undefined);
    },
  });

  const opener = Object.freeze({
    openUrl(url) { return record('opener', 'openUrl', [url]); },
    openPath(path) { return record('opener', 'openPath', [path]); },
    revealItemInDir(path) { return record('opener', 'revealItemInDir', [path]); },
  });

  // The updater answers what the test scripted on the host (host.updater):
  // check gives {update} or {error}; downloadAndInstall replays {events} and
  // then fails with {error} or completes. Failures reject with plain text.
  const updater = Object.freeze({
    check() {
      return post('/__shell/updater', { fn: 'check', args: [] }).then((a) => {
        if (a.error !== undefined) return Promise.reject(String(a.error));
        if (!a.update) return null;
        const meta = a.update;
        return Object.freeze({
          ...meta,
          downloadAndInstall(onEvent) {
            return post('/__shell/updater', { fn: 'downloadAndInstall', args: [meta.version] }).then((b) => {
              for (const ev of b.events || []) onEvent(ev);
              if (b.error !== undefined) return Promise.reject(String(b.error));
              return undefined;
            });
          },
        });
      });
    },
  });
  const shellObject = { core, event, opener };
  if (!options.noProcess) shellObject.process = processNs;
  if (!options.noUpdater) shellObject.updater = updater;

  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze(shellObject),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
