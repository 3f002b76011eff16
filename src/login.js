const invoke = window.__SHELL__?.core?.invoke;

const form = document.getElementById('login-form');
const emailInput = document.getElementById('email');
const passwordInput = document.getElementById('password');
const toggleBtn = document.getElementById('toggle-password');
const changeLink = document.getElementById('change-account-link');
const errorBox = document.getElementById('login-error');
const submitBtn = document.getElementById('login-submit');

function showError(text) {
  errorBox.textContent = text;
  // Re-adding the class replays the shake on every showing.
  errorBox.classList.remove('show');
  void errorBox.offsetWidth;
  errorBox.classList.add('show');
}

function hideError() {
  errorBox.classList.remove('show');
}

function lockEmail(address) {
  emailInput.value = address;
  emailInput.readOnly = true;
  // Inline and important so the tint also holds against the light palette's input rule.
  emailInput.style.setProperty('background', 'rgba(75, 240, 0, 0.05)', 'important');
  emailInput.style.setProperty('color', '#888', 'important');
  changeLink.hidden = false;
}

function unlockEmail() {
  emailInput.value = '';
  emailInput.readOnly = false;
  emailInput.style.removeProperty('background');
  emailInput.style.removeProperty('color');
  changeLink.hidden = true;
}

// The focus is given here rather than by an autofocus attribute: WebKit
// applies autofocus after this handler, which would take the focus from the
// password of a returning user.
window.addEventListener('DOMContentLoaded', () => {
  const remembered = localStorage.getItem('remembered_email');
  if (remembered) {
    lockEmail(remembered);
    passwordInput.focus();
  } else {
    emailInput.focus();
  }
});

changeLink.addEventListener('click', async (event) => {
  event.preventDefault();
  const ok = await window.confirm(
    "Change to a different account?\n\nYou'll need to enter your email and password.");
  if (!ok) return;
  localStorage.removeItem('remembered_email');
  unlockEmail();
  emailInput.focus();
});

toggleBtn.addEventListener('click', () => {
  const show = passwordInput.type === 'password';
  passwordInput.type = show ? 'text' : 'password';
  toggleBtn.textContent = show ? '🙈' : '👁';
});

document.getElementById('forgot-link').addEventListener('click', (event) => event.preventDefault());

emailInput.addEventListener('input', hideError);
passwordInput.addEventListener('input', hideError);

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  hideError();

  const email = emailInput.value.trim();
  const password = passwordInput.value;
  if (!email || !password) {
    showError('Please enter both email and password');
    return;
  }

  submitBtn.disabled = true;
  submitBtn.textContent = 'Signing in...';
  try {
    const reply = await invoke('login_user', { payload: { email, password } });
    if (reply.success) {
      localStorage.setItem('session_token', String(reply.token));
      localStorage.setItem('user_id', String(reply.user_id));
      localStorage.setItem('user_name', String(reply.full_name));
      localStorage.setItem('remembered_email', email);
      // The session's own address: the lock screen unlocks with it, whatever
      // "Change account" later does to the remembered one.
      localStorage.setItem('user_email', email);
      // A lock left over from an earlier run would ask for the password just typed.
      localStorage.removeItem('app_locked');
      submitBtn.textContent = '✓ Welcome back!';
      submitBtn.style.background = 'linear-gradient(135deg, #4BF000, #3DC400)';
      setTimeout(() => { window.location.href = 'dashboard.html'; }, 600);
      return;
    }
    showError(reply.message);
  } catch (err) {
    showError('Unexpected error: ' + (err && err.message ? err.message : err));
  }
  submitBtn.disabled = false;
  submitBtn.textContent = 'Sign In';
});
