// The app window always has the shell object: go straight on to sign-in.
if (window.__SHELL__) {
  window.location.replace('login.html');
} else {
  console.warn('Desktop shell not found: the pages need the application window.');
}
