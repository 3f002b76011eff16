// Quick-sign page start-up; loaded after the other quick-sign scripts.
'use strict';

// A list that could not be read keeps why (the engine is starting again, say):
// the signer lists show it, and ask again when opened. Asks made while one is
// under way share its answer.
let certificatesLoad = null;

function loadCertificates() {
  certificatesLoad ??= (async () => {
    try {
      const reply = await invoke('list_certificates');
      state.certList = reply && Array.isArray(reply.certificates) ? reply.certificates : [];
      state.certMessage = reply && reply.status === false ? String(reply.message || 'The signers could not be listed') : '';
    } catch (err) {
      state.certList = [];
      state.certMessage = errorText(err);
      console.warn('Certificates could not be listed:', err);
    }
  })().finally(() => { certificatesLoad = null; });
  return certificatesLoad;
}

async function signOut() {
  if (!(await window.confirm('Sign out of Corvane Sealdesk?'))) return;
  localStorage.removeItem('session_token');
  localStorage.removeItem('user_id');
  localStorage.removeItem('user_name');
  window.location.href = 'index.html';
}

async function resetPage() {
  if (await window.confirm('Reset and start over? Your selections will be cleared.')) window.location.reload();
}

$('add-custom-field-btn').addEventListener('click', () => addCustomFieldRow());
loadCertificates();
if (isDscMethod()) populateSavedCustomFields();

window.addEventListener('DOMContentLoaded', async () => {
  if (!localStorage.getItem('session_token') || !localStorage.getItem('user_id')) {
    window.location.href = 'login.html';
    return;
  }
  const initial = Array.from((localStorage.getItem('user_name') || '').trim())[0];
  $('user-avatar').textContent = initial ? initial.toUpperCase() : 'U';

  for (const radio of document.querySelectorAll('input[name="sign-method"]')) {
    radio.addEventListener('change', () => { if (radio.checked) onSignMethodChange(radio.value); });
  }
  for (const radio of document.querySelectorAll('input[name="pos-mode"]')) {
    radio.addEventListener('change', () => { if (radio.checked) onPosModeChange(radio.value); });
  }
  for (const radio of document.querySelectorAll('input[name="appearance-style"]')) {
    radio.addEventListener('change', () => markOptions('appearance-style'));
  }
  wireFileInputs();
  wireDrops();
  $('logout-btn').addEventListener('click', signOut);
  $('reset-btn').addEventListener('click', resetPage);
  wireImageSection();
  wireSignButton();
  updateSectionVisibility();
  await loadUserSettingsIntoQuickSign();
});
