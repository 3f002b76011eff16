// Settings page: download mode and folder, default signature image and the
// verified badge. Changes stay in the page until Save sends the whole record.
(function () {
  'use strict';

  const MAX_IMAGE_BYTES = 5 * 1024 * 1024;

  const state = {
    userId: null,
    settings: {
      download_location_mode: 'ask',
      default_download_folder: null,
      default_signature_image: null,
      show_verified_badge: true,
    },
  };

  let toastTimer = null;
  const $ = (id) => document.getElementById(id);

  function invoke(cmd, args) {
    return window.__SHELL__.core.invoke(cmd, args);
  }

  function errorText(err) {
    return err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err);
  }

  function iconNode(id) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
    use.setAttribute('href', '#' + id);
    svg.appendChild(use);
    return svg;
  }

  function setBusy(button, text) {
    const saved = Array.from(button.childNodes, (n) => n.cloneNode(true));
    button.disabled = true;
    button.replaceChildren(iconNode('i-clock'), document.createTextNode(text));
    return () => {
      button.replaceChildren(...saved);
      button.disabled = false;
    };
  }

  function showToast(message) {
    const toast = $('toast');
    toast.textContent = message;
    toast.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => toast.classList.remove('show'), 2500);
  }

  function radios() {
    return Array.from(document.querySelectorAll('input[name="download-mode"]'));
  }

  function markOptions() {
    for (const radio of radios()) radio.closest('.st-radio-opt').classList.toggle('active', radio.checked);
  }

  function showImage() {
    const image = state.settings.default_signature_image;
    if (image) {
      $('sig-preview').src = image;
      $('sig-preview-wrap').hidden = false;
      $('sig-empty').hidden = true;
      $('sig-upload-only').hidden = true;
    } else {
      $('sig-preview').removeAttribute('src');
      $('sig-preview-wrap').hidden = true;
      $('sig-empty').hidden = false;
      $('sig-upload-only').hidden = false;
    }
  }

  function applySettingsToUI() {
    const s = state.settings;
    for (const radio of radios()) radio.checked = radio.value === s.download_location_mode;
    markOptions();
    $('default-folder-input').value = s.default_download_folder ?? '';
    showImage();
    $('verified-badge-toggle').checked = s.show_verified_badge === true;
  }

  async function loadSettings() {
    try {
      const reply = await invoke('get_user_settings', { userId: state.userId });
      if (reply && reply.success && reply.settings && typeof reply.settings === 'object') {
        state.settings = reply.settings;
        applySettingsToUI();
      }
    } catch (err) {
      console.error('Load settings error:', err);
    }
  }

  async function chooseFolder() {
    const button = $('pick-folder-btn');
    const restore = setBusy(button, 'Opening...');
    try {
      // The chooser opens in the folder set now, else in the documents folder.
      const reply = await invoke('pick_folder', { startFolder: state.settings.default_download_folder || null });
      if (reply && reply.success && reply.folder_path) {
        state.settings.default_download_folder = reply.folder_path;
        $('default-folder-input').value = reply.folder_path;
        const radio = document.querySelector('input[name="download-mode"][value="default"]');
        radio.checked = true;
        radio.dispatchEvent(new Event('change', { bubbles: true }));
      }
    } catch (err) {
      console.error('Folder picker error:', err);
      window.alert('Could not open folder picker: ' + errorText(err));
    } finally {
      restore();
    }
  }

  function onImageChosen(input) {
    const file = input.files && input.files[0];
    if (!file) return;
    if (file.size > MAX_IMAGE_BYTES) {
      window.alert('Image too large. Please use one under 5 MB.');
      input.value = '';
      return;
    }
    const reader = new FileReader();
    // Only what the browser can draw is kept: any other file would follow
    // the user into every signature as a broken stamp.
    reader.onload = async () => {
      let image;
      try {
        image = await stampImageDataUrl(String(reader.result));
      } catch (err) {
        window.alert(err.message);
        return;
      }
      state.settings.default_signature_image = image;
      showImage();
    };
    reader.onerror = () => window.alert('Failed to read image file.');
    reader.readAsDataURL(file);
    input.value = '';  // the same file chosen again is a new choice
  }

  async function removeImage() {
    if (!(await window.confirm('Remove default signature image?'))) return;
    state.settings.default_signature_image = null;
    showImage();
  }

  async function save() {
    const button = $('save-btn');
    const restore = setBusy(button, 'Saving...');
    try {
      const s = state.settings;
      const reply = await invoke('save_user_settings', {
        payload: {
          user_id: state.userId,
          settings: {
            download_location_mode: s.download_location_mode,
            default_download_folder: s.default_download_folder ?? null,
            default_signature_image: s.default_signature_image ?? null,
            show_verified_badge: s.show_verified_badge,
          },
        },
      });
      if (reply.success) showToast('Settings saved');
      else window.alert('Save failed: ' + reply.message);
    } catch (err) {
      console.error('Save error:', err);
      window.alert('Error: ' + errorText(err));
    } finally {
      restore();
    }
  }

  window.addEventListener('DOMContentLoaded', async () => {
    const token = localStorage.getItem('session_token');
    const userIdText = localStorage.getItem('user_id');
    if (!token || !userIdText) {
      window.location.href = 'login.html';
      return;
    }
    state.userId = parseInt(userIdText, 10);

    const name = localStorage.getItem('user_name');
    const initial = Array.from((name === null ? 'User' : name).trim())[0];
    if (initial) $('user-avatar').textContent = initial.toUpperCase();

    $('back-btn').addEventListener('click', () => { window.location.href = 'dashboard.html'; });
    for (const radio of radios()) {
      radio.addEventListener('change', () => {
        markOptions();
        if (radio.checked) state.settings.download_location_mode = radio.value;
      });
    }
    $('pick-folder-btn').addEventListener('click', chooseFolder);
    const fileInput = $('sig-file-input');
    $('sig-upload-btn').addEventListener('click', () => fileInput.click());
    $('sig-change-btn').addEventListener('click', () => fileInput.click());
    fileInput.addEventListener('change', () => onImageChosen(fileInput));
    $('sig-remove-btn').addEventListener('click', removeImage);
    $('verified-badge-toggle').addEventListener('change', (event) => {
      state.settings.show_verified_badge = event.target.checked;
    });
    $('save-btn').addEventListener('click', save);

    await loadSettings();
  });
})();
