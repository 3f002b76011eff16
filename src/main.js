import { APP_VERSION } from './version.js';

document.getElementById('app-version').textContent = 'v' + APP_VERSION;

document.getElementById('get-started-btn').addEventListener('click', () => {
  window.location.href = 'login.html';
});
