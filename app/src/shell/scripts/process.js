// The process namespace: end or restart the application.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || Object.isFrozen(shell)) return;
  const invoke = shell.core.invoke;
  shell.process = Object.freeze({
    exit: (code = 0) => invoke('plugin:process|exit', { code }),
    relaunch: () => invoke('plugin:process|restart', {}),
  });
})();
