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

const DSC_METHODS = new Set(['DSC Token', 'Image + DSC']);

// The stored time is RFC 3339; its fraction is cut to milliseconds, which
// every engine's date parser takes.
function parseTimestamp(text) {
  const m = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})$/.exec(String(text));
  if (!m) return new Date(String(text));
  return new Date(m[1] + (m[2] ? '.' + (m[2] + '00').slice(0, 3) : '') + m[3]);
}

// Figures of the statistics cards from the user's history: every figure
// counts documents, so a batch row stands for the files it holds in each.
function countStatistics(documents, now) {
  const stats = { total: 0, thisMonth: 0, dsc: 0, image: 0 };
  for (const doc of documents) {
    const files = doc.is_batch ? Math.max(0, Number(doc.file_count) || 0) : 1;
    stats.total += files;
    const at = parseTimestamp(doc.created_at);
    if (at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth()) stats.thisMonth += files;
    if (DSC_METHODS.has(doc.sign_method)) stats.dsc += files;
    else if (doc.sign_method === 'Image') stats.image += files;
  }
  return stats;
}

async function showStatistics(userId) {
  let stats = { total: 0, thisMonth: 0, dsc: 0, image: 0 };
  try {
    const reply = await window.__SHELL__.core.invoke('list_documents', { userId, search: null });
    if (reply && reply.success && Array.isArray(reply.documents)) stats = countStatistics(reply.documents, new Date());
  } catch (err) {
    console.error('Statistics could not be loaded:', err);
  }
  document.getElementById('stat-total').textContent = String(stats.total);
  document.getElementById('stat-this-month').textContent = String(stats.thisMonth);
  document.getElementById('stat-dsc').textContent = String(stats.dsc);
  document.getElementById('stat-image').textContent = String(stats.image);
  document.querySelector('.stats-grid').removeAttribute('aria-busy');
}

async function signOut() {
  if (!(await window.confirm('Sign out of Corvane Sealdesk?'))) return;
  localStorage.removeItem('session_token');
  localStorage.removeItem('user_id');
  localStorage.removeItem('user_name');
  localStorage.removeItem('user_email');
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
  document.getElementById('lock-btn-nav').addEventListener('click', () => window.CorvaneLock.lock());

  for (const id of ['stat-total', 'stat-this-month', 'stat-dsc', 'stat-image']) {
    document.getElementById(id).textContent = '0';
  }
  showStatistics(parseInt(userId, 10));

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
