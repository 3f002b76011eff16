import { APP_VERSION } from './version.js';

// First match wins: the greeting for hours below each bound.
const GREETINGS = [
  [5, 'Hi there 🌙'],
  [12, 'Good morning ☀️'],
  [17, 'Good afternoon 👋'],
  [21, 'Good evening 🌆'],
  [24, 'Good night 🌙'],
];

function greetingFor(hour) {
  return GREETINGS.find(([bound]) => hour < bound)[1];
}

async function signOut() {
  if (!(await window.confirm('Sign out of Corvane Sealdesk?'))) return;
  localStorage.removeItem('session_token');
  localStorage.removeItem('user_id');
  localStorage.removeItem('user_name');
  window.location.href = 'index.html';
}

window.addEventListener('DOMContentLoaded', () => {
  const token = localStorage.getItem('session_token');
  const userId = localStorage.getItem('user_id');
  const userName = localStorage.getItem('user_name');
  if (!token || !userId) {
    window.location.href = 'login.html';
    return;
  }

  const firstName = userName ? userName.split(' ')[0] : 'there';
  document.getElementById('greeting-text').textContent =
    `${greetingFor(new Date().getHours())}, ${firstName}!`;

  if (userName) {
    document.getElementById('user-name').textContent = userName;
    const initial = Array.from(userName.trim())[0];
    if (initial) document.getElementById('user-avatar').textContent = initial.toUpperCase();
  }
  document.getElementById('user-email').textContent = 'Offline mode';

  document.getElementById('logout-btn').addEventListener('click', signOut);

  for (const id of ['stat-total', 'stat-this-month', 'stat-dsc', 'stat-image']) {
    document.getElementById(id).textContent = '0';
  }

  document.getElementById('about-link').addEventListener('click', (event) => {
    event.preventDefault();
    window.alert(`Corvane Sealdesk — Offline Edition\n\nVersion: ${APP_VERSION}`);
  });

  // The lock button's tooltip names Ctrl+L; make the shortcut real here.
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey &&
        event.key.toLowerCase() === 'l' && window.CorvaneLock && !window.CorvaneLock.isLocked()) {
      event.preventDefault();
      window.CorvaneLock.lock();
    }
  });
});
