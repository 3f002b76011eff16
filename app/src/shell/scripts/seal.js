// Runs after every plugin script: from here on the pages cannot change the
// shell global object.
(function () {
  'use strict';
  if (window.__SHELL__) Object.freeze(window.__SHELL__);
})();
