// The updater's namespace: check for a newer version; the update it hands
// back downloads, installs, or does both, reporting Started, Progress and
// Finished to the callback given.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || Object.isFrozen(shell)) return;
  const invoke = shell.core.invoke;
  const listen = shell.event.listen;
  let channels = 0;

  // Progress arrives as shell events on a channel of this call's own.
  async function withProgress(onEvent, run) {
    const channel = 'updater://progress/' + (++channels) + '/' + Date.now();
    let stop = null;
    if (typeof onEvent === 'function') {
      stop = await listen(channel, (e) => {
        try {
          onEvent(e.payload);
        } catch (err) {
          console.error(err);
        }
      });
    }
    try {
      return await run(channel);
    } finally {
      if (stop) stop();
    }
  }

  function update(meta) {
    const rid = meta.rid;
    return Object.freeze({
      available: true,
      version: meta.version,
      currentVersion: meta.currentVersion,
      date: meta.date,
      body: meta.body,
      download: (onEvent) => withProgress(onEvent, (channel) => invoke('plugin:updater|download', { rid, channel })),
      install: () => invoke('plugin:updater|install', { rid }),
      downloadAndInstall: (onEvent) =>
        withProgress(onEvent, (channel) => invoke('plugin:updater|download_and_install', { rid, channel })),
    });
  }

  shell.updater = Object.freeze({
    check: () => invoke('plugin:updater|check', {}).then((meta) => (meta ? update(meta) : null)),
  });
})();
