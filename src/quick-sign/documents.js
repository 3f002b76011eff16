// Quick-sign page: the side bar's cards, choosing, listing and dropping documents.
'use strict';

// ---------------------------------------------------------------------------
// Cards: visibility and numbering
// ---------------------------------------------------------------------------
function renumberSteps() {
  let n = 0;
  for (const num of document.querySelectorAll('.qs-sidebar .qs-card .qs-step-num')) {
    const card = num.closest('.qs-card');
    if (card.style.display === 'none') continue;
    num.textContent = String(++n);
  }
}

function updateSectionVisibility() {
  const hasPdf = state.selectedFiles.length > 0;
  show($('image-section'), hasPdf && (state.signMethod === 'image' || state.signMethod === 'image_dsc'));
  show($('dsc-fields'), isDscMethod());
  renumberSteps();
}

function markOptions(groupName) {
  for (const radio of document.querySelectorAll(`input[name="${groupName}"]`)) {
    const opt = radio.closest('.qs-method-opt');
    if (opt) opt.classList.toggle('active', radio.checked);
  }
}

function onSignMethodChange(method) {
  state.signMethod = method;
  markOptions('sign-method');
  if (isDscMethod(method)) populateSavedCustomFields();
  applyImageForMethod(method);
  updateSectionVisibility();
}

function onPosModeChange(mode) {
  state.posMode = mode;
  markOptions('pos-mode');
  show($('text-mode-wrap'), mode === 'text');
  if (state.currentPdfPages > 0) addSignatureBoxes();
}

function updatePositionModeAvailability() {
  const multi = state.selectedFiles.length >= 2;
  const radios = document.querySelectorAll('input[name="pos-mode"]');
  for (const radio of radios) {
    const opt = radio.closest('.qs-method-opt');
    if (radio.value !== 'same') opt.classList.toggle('disabled-multi', multi);
  }
  if (multi) {
    const checked = document.querySelector('input[name="pos-mode"]:checked');
    if (checked && checked.value !== 'same') {
      document.querySelector('input[name="pos-mode"][value="same"]').checked = true;
      state.posMode = 'same';
      markOptions('pos-mode');
      show($('text-mode-wrap'), false);
    }
  }
  show($('multi-mode-note'), multi, 'flex');
}

// ---------------------------------------------------------------------------
// Choosing and listing documents
// ---------------------------------------------------------------------------
function handleFiles(files, fromFolder) {
  const list = state.selectedFiles.slice();
  for (const file of files) {
    if (!list.some((f) => f.name === file.name && f.size === file.size)) list.push(file);
  }
  state.selectedFiles = list;
  state.currentPdfIndex = 0;
  refreshFileDisplay(fromFolder);
  updateSectionVisibility();
  show($('sign-card'), true);
  show($('reset-btn'), true);
  updatePositionModeAvailability();
  state.currentPdfFile = state.selectedFiles[0];
  renderPdf(state.currentPdfFile);
}

function refreshFileDisplay(fromFolder = false) {
  const files = state.selectedFiles;
  const info = $('file-info');
  const panel = $('file-list-panel');
  if (files.length === 0) {
    show(info, false);
    show(panel, false);
    return;
  }
  if (files.length === 1) {
    const name = document.createElement('b');
    name.textContent = files[0].name;
    const size = document.createElement('small');
    size.textContent = formatBytes(files[0].size);
    info.replaceChildren(name, size);
    show(info, true);
    show(panel, false);
    return;
  }
  show(info, false);
  show(panel, true);
  const total = files.reduce((sum, f) => sum + f.size, 0);
  $('file-list-count').textContent =
    `${files.length} PDFs ${fromFolder ? 'from folder' : 'selected'} · ${formatBytes(total)} total`;
  const rows = files.map((file, i) => {
    const row = document.createElement('div');
    row.className = 'qs-file-list-item' + (i === state.currentPdfIndex ? ' active' : '');
    const main = document.createElement('span');
    main.className = 'qs-file-main';
    const emoji = document.createElement('span');
    emoji.textContent = '📄';
    const name = document.createElement('span');
    name.className = 'qs-file-name';
    name.textContent = file.name;
    name.title = file.name;
    const size = document.createElement('span');
    size.className = 'qs-file-size';
    size.textContent = formatBytes(file.size);
    main.append(emoji, name, size);
    main.addEventListener('click', () => switchToPdf(i));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'qs-file-remove';
    remove.title = 'Remove';
    remove.setAttribute('aria-label', 'Remove');
    remove.textContent = '×';
    remove.addEventListener('click', (e) => {
      e.stopPropagation();
      removePdf(i);
    });
    row.append(main, remove);
    return row;
  });
  $('file-list-items').replaceChildren(...rows);
}

function switchToPdf(i) {
  if (i < 0 || i >= state.selectedFiles.length || i === state.currentPdfIndex) return;
  state.currentPdfIndex = i;
  state.currentPdfFile = state.selectedFiles[i];
  refreshFileDisplay(false);
  renderPdf(state.currentPdfFile);
}

function removePdf(i) {
  if (i < 0 || i >= state.selectedFiles.length) return;
  state.selectedFiles.splice(i, 1);
  if (state.currentPdfIndex >= state.selectedFiles.length) state.currentPdfIndex = 0;
  state.currentPdfFile = state.selectedFiles[state.currentPdfIndex];
  refreshFileDisplay(false);
  updatePositionModeAvailability();
  renderPdf(state.currentPdfFile);
}

const isPdfName = (name) => /\.pdf$/i.test(name);

function handleFolderFiles(files) {
  if (!files.length) return;
  // Only the folder's own children: "folder/name.pdf".
  const pdfs = files.filter((f) => isPdfName(f.name) &&
    (f.webkitRelativePath || '').split('/').length === 2);
  if (!pdfs.length) {
    window.alert('No PDF files found in the top level of the selected folder.');
    return;
  }
  handleFiles(pdfs, true);
}

function handlePageDrop(event) {
  const files = Array.from(event.dataTransfer ? event.dataTransfer.files : []);
  if (!files.length) return;
  const pdfs = files.filter((f) => f.type === 'application/pdf' || isPdfName(f.name));
  if (!pdfs.length) {
    window.alert('Please drop PDF files only.');
    return;
  }
  handleFiles(pdfs, false);
}

function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function handleDesktopDrop(payload) {
  const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
  if (!paths.length) return;
  const pdfPaths = paths.filter((p) => isPdfName(String(p)));
  if (!pdfPaths.length) {
    window.alert('Please drop PDF files only.');
    return;
  }
  const files = [];
  try {
    for (const path of pdfPaths) {
      const reply = await invoke('read_file_as_base64', { filePath: path });
      if (!reply || reply.success !== true || !reply.base64) {
        console.warn('Dropped file could not be read:', path, reply && reply.message);
        continue;
      }
      let data = String(reply.base64);
      if (data.startsWith('data:')) data = data.slice(data.indexOf(',') + 1);
      const name = String(path).split(/[/\\]/).pop();
      files.push(new File([base64ToBytes(data)], name, { type: 'application/pdf' }));
    }
  } catch (err) {
    window.alert('Could not read dropped file: ' + errorText(err));
    return;
  }
  if (!files.length) {
    window.alert('Could not read the dropped PDF file(s).');
    return;
  }
  handleFiles(files, false);
}

async function subscribeDesktopDrops() {
  if (!shell || !shell.event || typeof shell.event.listen !== 'function') return;
  const zones = () => [$('dropzone'), $('preview-empty')];
  try {
    await shell.event.listen('drag-enter', () => zones().forEach((z) => z.classList.add('dragover')));
    await shell.event.listen('drag-leave', () => zones().forEach((z) => z.classList.remove('dragover')));
    await shell.event.listen('drag-drop', (e) => {
      zones().forEach((z) => z.classList.remove('dragover'));
      handleDesktopDrop(e && e.payload);
    });
  } catch (err) {
    console.error('File-drop events unavailable:', err);
  }
}

function wirePageDropTarget(el, onDrop) {
  el.addEventListener('dragover', (e) => {
    e.preventDefault();
    el.classList.add('dragover');
  });
  el.addEventListener('dragleave', () => el.classList.remove('dragover'));
  el.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    el.classList.remove('dragover');
    onDrop(e);
  });
}

// The web view's own folder input may deliver nothing, so the folder button
// goes through the shell: the folder dialog chooses, the back end lists the
// folder's own files, and they are read like dropped files.
async function chooseFolderThroughShell() {
  try {
    const picked = await invoke('pick_folder', { purpose: 'pdf-folder' });
    if (!picked || picked.success !== true || !picked.folder_path) return;
    const listing = await invoke('list_folder_files', { folderPath: picked.folder_path });
    if (!listing || listing.success !== true) {
      window.alert('Could not read the folder: ' + ((listing && listing.message) || 'Unknown error'));
      return;
    }
    const folderName = String(picked.folder_path).replace(/\/+$/, '').split('/').pop();
    const files = [];
    for (const path of listing.paths) {
      const name = String(path).split('/').pop();
      if (!isPdfName(name)) continue;
      const read = await invoke('read_file_as_base64', { filePath: path });
      if (!read || read.success !== true) {
        console.warn('File in the folder could not be read:', path, read && read.message);
        continue;
      }
      const file = new File([base64ToBytes(read.base64 || '')], name, { type: 'application/pdf' });
      Object.defineProperty(file, 'webkitRelativePath', { value: `${folderName}/${name}` });
      files.push(file);
    }
    if (!files.length) {
      window.alert('No PDF files found in the top level of the selected folder.');
      return;
    }
    handleFolderFiles(files);
  } catch (err) {
    window.alert('Error: ' + errorText(err));
  }
}

function wireFileInputs() {
  const pdfInput = $('pdf-input');
  const openPicker = () => pdfInput.click();
  $('dropzone').addEventListener('click', openPicker);
  $('add-more-btn').addEventListener('click', openPicker);
  $('preview-empty').addEventListener('click', openPicker);
  pdfInput.addEventListener('change', () => {
    const files = Array.from(pdfInput.files || []);
    pdfInput.value = '';
    if (files.length) handleFiles(files, false);
  });

  const folderInput = $('folder-input');
  $('folder-btn').addEventListener('click', chooseFolderThroughShell);
  folderInput.addEventListener('change', () => {
    const files = Array.from(folderInput.files || []);
    folderInput.value = '';
    handleFolderFiles(files);
  });
}

function wireDrops() {
  wirePageDropTarget($('dropzone'), handlePageDrop);
  wirePageDropTarget($('preview-empty'), handlePageDrop);
  // A file let go anywhere else must not replace the page.
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => {
      if (e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files')) e.preventDefault();
    });
  }
  subscribeDesktopDrops();
}
