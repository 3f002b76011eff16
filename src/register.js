const invoke = window.__SHELL__?.core?.invoke;

const form = document.getElementById('register-form');
const nameInput = document.getElementById('full-name');
const emailInput = document.getElementById('reg-email');
const passwordInput = document.getElementById('reg-password');
const confirmInput = document.getElementById('confirm-password');
const termsBox = document.getElementById('agree-terms');
const errorBox = document.getElementById('register-error');
const submitBtn = document.getElementById('register-submit');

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

for (const button of document.querySelectorAll('.password-toggle[data-target]')) {
  button.addEventListener('click', () => {
    const input = document.getElementById(button.dataset.target);
    if (!input) return;
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    button.textContent = show ? '🙈' : '👁';
  });
}

for (const link of document.querySelectorAll('.terms-link')) {
  link.addEventListener('click', (event) => event.preventDefault());
}

for (const input of [nameInput, emailInput, passwordInput, confirmInput]) {
  input.addEventListener('input', hideError);
}

function firstProblem(fullName, email, password, confirm) {
  if (!fullName || !email || !password || !confirm) return 'Please fill in all fields';
  if (password.length < 8) return 'Password must be at least 8 characters long';
  if (password !== confirm) return 'Passwords do not match';
  if (!termsBox.checked) return 'Please agree to the Terms and Privacy Policy';
  return null;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  hideError();

  const fullName = nameInput.value.trim();
  const email = emailInput.value.trim();
  const password = passwordInput.value;
  const confirm = confirmInput.value;
  const problem = firstProblem(fullName, email, password, confirm);
  if (problem) {
    showError(problem);
    return;
  }

  submitBtn.disabled = true;
  submitBtn.textContent = 'Creating account...';
  try {
    const reply = await invoke('register_user', { payload: { full_name: fullName, email, password } });
    if (reply.success) {
      localStorage.setItem('session_token', String(reply.token));
      localStorage.setItem('user_id', String(reply.user_id));
      localStorage.setItem('user_name', String(reply.full_name));
      // Kept with the session so the lock screen can unlock it; the
      // remembered address of the sign-in page stays as it was.
      localStorage.setItem('user_email', email);
      submitBtn.textContent = '✓ Account created!';
      submitBtn.style.background = 'linear-gradient(135deg, #4BF000, #3DC400)';
      setTimeout(() => { window.location.href = 'dashboard.html'; }, 600);
      return;
    }
    showError(reply.message);
  } catch (err) {
    showError('Unexpected error: ' + (err && err.message ? err.message : err));
  }
  submitBtn.disabled = false;
  submitBtn.textContent = 'Create Account';
});
