// Quick-sign page: sign details (user settings, additional fields, saved fields).
'use strict';

async function loadUserSettingsIntoQuickSign() {
  const id = userId();
  if (!id) return;
  try {
    const reply = await invoke('get_user_settings', { userId: id });
    if (!reply || reply.success !== true || !reply.settings) return;
    state.userSettings = reply.settings;
    if (reply.settings.default_signature_image) setSignatureImage(reply.settings.default_signature_image);
    $('show-badge-checkbox').checked = reply.settings.show_verified_badge !== false;
  } catch (err) {
    console.error('Settings could not be loaded:', err);
  }
}

let nextCustomFieldRow = 1;

function setStar(row, savedId) {
  const star = row.querySelector('.cf-star');
  if (savedId) {
    row.dataset.savedId = String(savedId);
    star.textContent = '\u2605';
  } else {
    delete row.dataset.savedId;
    star.textContent = '\u2606';
  }
}

function fieldInput(kind, placeholder, value) {
  const input = document.createElement('input');
  input.type = 'text';
  input.className = `qs-input ${kind}`;
  input.placeholder = placeholder;
  input.autocomplete = 'off';
  input.value = value;
  return input;
}

function addCustomFieldRow(label = '', value = '', savedId = null) {
  const row = document.createElement('div');
  row.className = 'cf-row';
  row.dataset.cf = String(nextCustomFieldRow++);
  const key = fieldInput('cf-key', 'Label (e.g. Ref. No)', label);
  const val = fieldInput('cf-val', 'Value (optional)', value);
  const star = document.createElement('button');
  star.type = 'button';
  star.className = 'cf-star';
  star.title = 'Save this field for next time';
  const del = document.createElement('button');
  del.type = 'button';
  del.className = 'cf-del';
  del.title = 'Remove';
  del.textContent = 'x';
  row.append(key, val, star, del);
  setStar(row, savedId);
  star.addEventListener('click', () => toggleSavedField(row));
  del.addEventListener('click', () => row.remove());
  $('custom-field-rows').appendChild(row);
  return row;
}

async function toggleSavedField(row) {
  const id = userId();
  if (!id) {
    showQuickToast('Please sign in to save fields');
    return;
  }
  const label = row.querySelector('.cf-key').value.trim();
  const value = row.querySelector('.cf-val').value.trim();
  try {
    if (row.dataset.savedId) {
      await invoke('delete_saved_custom_field', { id: Number(row.dataset.savedId) });
      setStar(row, null);
      showQuickToast('Removed from saved fields');
      return;
    }
    if (!label && !value) {
      showQuickToast('Enter a label or value first');
      return;
    }
    const reply = await invoke('save_custom_field', { userId: id, label, value });
    if (reply && reply.success === true && reply.id) {
      setStar(row, reply.id);
      showQuickToast('Saved for next time');
    } else {
      showQuickToast((reply && reply.message) || 'Could not save field');
    }
  } catch (err) {
    showQuickToast('Error: ' + errorText(err));
  }
}

// At most one load of the saved fields per page load; a rejected call lets
// the next change to a DSC method try again.
let savedFieldsLoad = 'idle'; // 'idle' | 'loading' | 'done'

async function populateSavedCustomFields() {
  if (savedFieldsLoad !== 'idle') return;
  const id = userId();
  if (!id) return;
  savedFieldsLoad = 'loading';
  try {
    const reply = await invoke('get_saved_custom_fields', { userId: id });
    savedFieldsLoad = 'done';
    if (reply && reply.success === true && Array.isArray(reply.fields)) {
      for (const f of reply.fields) addCustomFieldRow(f.label ?? '', f.value ?? '', f.id);
    }
  } catch (err) {
    savedFieldsLoad = 'idle';
    console.warn('Saved fields could not be loaded:', err);
  }
}

function collectCustomFields() {
  // A Map keeps a repeated label in its first place with the later value, and
  // any label (even "__proto__") stays an ordinary key of the result.
  const fields = new Map();
  for (const row of document.querySelectorAll('#custom-field-rows .cf-row')) {
    const label = row.querySelector('.cf-key').value.trim();
    const value = row.querySelector('.cf-val').value.trim();
    if (label) fields.set(label, value);
    else if (value) fields.set(value, '');
  }
  return Object.fromEntries(fields);
}
