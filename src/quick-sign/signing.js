// Quick-sign page: the sign button, one document's signing, the result modal
// and saving its file.
'use strict';

const SIGN_IDLE_TEXT = '✨ Sign Now';

function wireSignButton() {
  $('sign-btn').addEventListener('click', () => handleSignClick());
  $('modal-close-btn').addEventListener('click', () => closeResultModal());
  $('sign-result-modal').addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeResultModal();
  });
}

// ---- values read at each press ------------------------------------------------
function engineMode(method) {
  return method === 'image' ? 'image_only' : method;
}

function needsStampImage(method) {
  return method === 'image' || method === 'image_dsc';
}

// A trimmed field text; null when empty or when the field does not exist.
function optionalField(id) {
  const el = $(id);
  const text = el ? el.value.trim() : '';
  return text === '' ? null : text;
}

// The signed-in user's id; null when missing, not a number, or 0.
function requestUserId() {
  const id = parseInt(localStorage.getItem('user_id') ?? '', 10);
  return Number.isNaN(id) || id === 0 ? null : id;
}

function showBadgeValue() {
  const box = $('show-badge-checkbox');
  return box ? box.checked : true;
}

function appearanceStyleValue() {
  const checked = document.querySelector('input[name="appearance-style"]:checked');
  return checked ? checked.value : 'corvane';
}

// Settings shared by every request of one press.
function commonSignValues(method) {
  return {
    mode: engineMode(method),
    reason: optionalField('sign-reason'),
    location: optionalField('sign-location'),
    userId: requestUserId(),
    showBadge: showBadgeValue(),
    appearanceStyle: appearanceStyleValue(),
  };
}

// The file as bare base64 (the text after the data-URL header).
function fileToBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error || new Error('The file could not be read'));
    reader.readAsDataURL(file);
  });
}

function pageSizeOf(n) {
  const d = state.pageDims[n];
  return {
    page_width: d && d.pdfPtW ? d.pdfPtW : 595,
    page_height: d && d.pdfPtH ? d.pdfPtH : 842,
  };
}

function boxFractions(b) {
  return { x_percent: b.xPercent, y_percent: b.yPercent, width_percent: b.widthPercent, height_percent: b.heightPercent };
}

// The boxes of the previewed PDF, pages ascending, each page's boxes in order.
function collectSignatureBoxes() {
  if (state.posMode === 'text') return [];
  const pages = parsePageSelection($('page-select').value.trim() || '0', state.currentPdfPages);
  const boxes = [];
  for (const n of pages) {
    if (state.posMode === 'same') {
      // The signer chosen on the shared box signs every page's box.
      const alias = isDscMethod() && boxState.shared.certAlias ? { cert_alias: boxState.shared.certAlias } : {};
      boxes.push({ page: n, ...boxFractions(boxState.shared), ...pageSizeOf(n), ...alias });
      continue;
    }
    for (const b of boxState.perPage[n] || []) {
      boxes.push({ page: n, ...boxFractions(b), ...pageSizeOf(n), cert_alias: isDscMethod() && b.certAlias ? b.certAlias : null });
    }
  }
  return boxes;
}

// ---- one document --------------------------------------------------------------
function setSignButtonBusy(dsc) {
  const btn = $('sign-btn');
  btn.disabled = true;
  const spinner = document.createElement('span');
  spinner.className = 'qs-spinner-small';
  btn.replaceChildren(spinner, document.createTextNode(dsc ? ' Waiting for DSC token...' : ' Signing...'));
}

function restoreSignButton() {
  const btn = $('sign-btn');
  btn.textContent = SIGN_IDLE_TEXT;
  btn.disabled = false;
}

function signerOrderText(aliases) {
  return [
    'This document will be signed by these tokens, in order:',
    '',
    ...aliases.map((alias, i) => `${i + 1}. ${certOptionText(alias)}`),
    '',
    "Keep all tokens connected. If a PIN is requested, enter that token's PIN.",
  ].join('\n');
}

async function handleSignClick() {
  if (state.selectedFiles.length === 0 || !state.currentPdfFile) {
    window.alert('Please upload a PDF first.');
    return;
  }
  if (state.selectedFiles.length >= 2) {
    await handleBatchSign();
    return;
  }
  const method = state.signMethod;
  if (needsStampImage(method) && !state.signImageBase64) {
    window.alert('Please upload or draw a signature image.');
    return;
  }
  const textPlacement = state.posMode === 'text';
  if (textPlacement && $('anchor-text').value.trim() === '') {
    window.alert("Please enter the text to search for (e.g. 'Authorised Signatory').");
    return;
  }
  const boxes = collectSignatureBoxes();
  if (!textPlacement && boxes.length === 0) {
    window.alert('No signature positions defined. Please place at least one signature box.');
    return;
  }
  const title = $('doc-title').value.trim() || 'document';
  const dsc = isDscMethod(method);
  setSignButtonBusy(dsc);
  try {
    const pdfBase64 = await fileToBase64(state.currentPdfFile);
    const v = commonSignValues(method);
    const request = {
      pdf_base64: pdfBase64,
      image_base64: state.signImageBase64 || '',
      boxes,
      doc_title: title,
      mode: v.mode,
      reason: v.reason,
      location: v.location,
      placement_mode: textPlacement ? 'text' : 'custom',
      search_text: textPlacement ? $('anchor-text').value.trim() : null,
      search_direction: textPlacement ? $('anchor-direction').value : null,
      search_gap: textPlacement ? readAnchorNumber('anchor-gap', 10) : null,
      search_width: textPlacement ? readAnchorNumber('anchor-width', 150) : null,
      search_height: textPlacement ? readAnchorNumber('anchor-height', 50) : null,
      user_id: v.userId,
      show_verified_badge: v.showBadge,
      appearance_style: v.appearanceStyle,
      custom_fields: collectCustomFields(),
    };
    const signers = dsc ? [...new Set(boxes.map((b) => b.cert_alias).filter((a) => a))] : [];
    if (signers.length > 0 && boxes.some((b) => !b.cert_alias)) {
      window.alert('Please select a signer certificate for every signature box.');
      return;
    }
    let reply;
    let recorded = false;  // whether the command writes a History row
    if (signers.length >= 2) {
      if (!(await window.confirm(signerOrderText(signers)))) return;
      // Image + DSC keeps its image for every signer; DSC Token sends none.
      const image = method === 'image_dsc' ? request.image_base64 : '';
      reply = await invoke('multi_sign', { payload: { ...request, image_base64: image } });
    } else {
      // One signer, chosen or not, is one signing: named by its title and kept in the History.
      reply = await invoke('sign_pdf_with_image', { payload: request });
      recorded = request.user_id !== null && request.user_id !== undefined;
    }
    if (reply && reply.success === true) {
      // A signed document whose History row could not be written: the reply
      // names the file and says why it is not listed.
      const note = recorded && (reply.document_id === null || reply.document_id === undefined) ? String(reply.message) : '';
      showSignResultModal(reply.signed_pdf_base64, reply.signed_path, title, note);
    } else {
      const message = reply ? String(reply.message) : '';
      // A box refused as too small takes the size the engine named, so the next press signs.
      const grown = takeNamedSize(message);
      window.alert(`Signing failed: ${message}${grown ? `\n\n${grown}` : ''}`);
    }
  } catch (err) {
    window.alert('Unexpected error: ' + errorText(err));
  } finally {
    restoreSignButton();
  }
}

// ---- result modal ------------------------------------------------------------------
// Each opening and each closing of the result modal starts a new one: a
// feedback timer or a restore begun in an earlier one leaves its buttons alone.
function openResultModal() {
  state.resultModalId++;
  $('sign-result-modal').style.display = 'flex';
}

function hideResultModal() {
  state.resultModalId++;
  $('sign-result-modal').style.display = 'none';
}

function setDownloadIdle(download) {
  const content = document.createElement('span');
  content.className = 'icon-btn-content';
  content.append(icon('i-download'), 'Download');
  download.replaceChildren(content);
  download.disabled = false;
}

// The heading and icon follow the outcome: 'success', 'partial' (some files
// were not signed) or 'failed' (none was); only a success shows the check.
function setResultHeading(outcome) {
  const headings = {
    success: ['i-check-circle', 'Document Signed Successfully!'],
    partial: ['i-alert-triangle', 'Some PDFs were not signed'],
    failed: ['i-alert-triangle', 'No PDF was signed'],
  };
  const [iconId, text] = headings[outcome];
  const box = document.querySelector('#sign-result-modal .modal-icon');
  box.replaceChildren(icon(iconId));
  box.dataset.outcome = outcome;
  $('modal-title').textContent = text;
}

// The warning of a signed file that is not in History; '' hides it.
function setNotRecordedNotice(note) {
  $('modal-notice-text').textContent = note;
  show($('modal-notice'), note !== '', 'flex');
}

function showSignResultModal(signedBase64, signedPath, title, note = '') {
  setResultHeading('success');
  $('modal-subtitle').textContent = `"${title}" is ready. What would you like to do?`;
  setNotRecordedNotice(note);
  // History will not show where it is: the path line does.
  $('modal-saved-path').textContent = note && signedPath ? `Saved to ${signedPath}` : '';
  const preview = $('modal-preview-btn');
  const download = $('modal-download-btn');
  setDownloadIdle(download);
  preview.onclick = async () => {
    preview.disabled = true;
    preview.textContent = 'Opening...';
    try {
      await invoke('open_file_in_default_app', { filePath: signedPath });
      hideResultModal();
    } catch (err) {
      window.alert('Could not open preview: ' + errorText(err));
    }
    preview.disabled = false;
    preview.textContent = '👁 Preview';
  };
  download.onclick = () => smartSaveOrDownload({
    sourcePath: signedPath,
    data: signedBase64,
    fileName: `${title}_signed.pdf`,
    mimeType: 'application/pdf',
    button: download,
  });
  openResultModal();
}

function closeResultModal() {
  hideResultModal();
  if (!state.batchSummaryOpen) return;
  state.batchSummaryOpen = false;
  const preview = $('modal-preview-btn');
  const download = $('modal-download-btn');
  show(preview, true);
  show(download, true);
  setDownloadIdle(download);
  download.onclick = null;
  const panel = $('batch-progress');
  if (panel) show(panel, false);
}

// Shows a short text on a button of the result modal, then puts its content
// back; nothing when that modal (modalId) has been closed meanwhile.
function buttonFeedback(button, text, ms, modalId) {
  if (!button || modalId !== state.resultModalId) return;
  const saved = Array.from(button.childNodes);
  button.textContent = text;
  button.disabled = true;
  setTimeout(() => {
    if (modalId !== state.resultModalId) return;
    button.replaceChildren(...saved);
    button.disabled = false;
  }, ms);
}

// Saves a file where the user's settings say: the default folder, the save
// dialog, or a download into the download folder when the dialog cannot help.
// modalId: the result modal whose button was pressed (the open one by default).
async function smartSaveOrDownload({ sourcePath, data, fileName, mimeType, button, modalId = state.resultModalId }) {
  const settings = state.userSettings || {};
  const folder = settings.default_download_folder;
  const defaultFolder = settings.download_location_mode === 'default' && typeof folder === 'string' && folder.trim() !== '';
  if (defaultFolder && sourcePath) {
    try {
      const reply = await invoke('save_file_to_folder', { sourcePath, folderPath: folder, filename: fileName });
      if (reply && reply.success === true) {
        buttonFeedback(button, '✓ Saved', 2500, modalId);
        showQuickToast('Saved to ' + reply.saved_path);
      } else {
        window.alert('Save failed: ' + (reply ? reply.message : ''));
      }
    } catch (err) {
      window.alert('Error saving file: ' + errorText(err));
    }
    return;
  }
  if (sourcePath) {
    let refused;
    try {
      const reply = await invoke('save_file_with_dialog', { sourcePath, suggestedName: fileName });
      if (reply && reply.success === true) {
        buttonFeedback(button, '✓ Saved', 2500, modalId);
        showQuickToast('Saved to ' + reply.saved_path);
        return;
      }
      if (reply && reply.cancelled === true) return;
      refused = reply ? reply.message : '';
    } catch (err) {
      refused = errorText(err);
    }
    // The file goes to the download folder instead, under the name it really
    // gets there (a taken name is numbered), and the user reads that path.
    let landed;
    try {
      landed = await invoke('save_to_downloads', { sourcePath, filename: fileName });
    } catch (err) {
      landed = { success: false, message: errorText(err) };
    }
    if (landed && landed.success === true) {
      buttonFeedback(button, '✓ Downloaded', 2000, modalId);
      window.alert(saveRefusedText(refused, landed.saved_path));
      return;
    }
    // The page holds the signed data itself: it downloads that.
    if (data) {
      downloadData(data, fileName, mimeType, button, modalId);
      window.alert(saveRefusedText(refused, null, fileName));
      return;
    }
    window.alert(saveRefusedText(refused, null, null, landed ? landed.message : ''));
    return;
  }
  downloadData(data, fileName, mimeType, button, modalId);
}

function downloadData(data, fileName, mimeType, button, modalId) {
  const link = document.createElement('a');
  link.href = `data:${mimeType};base64,${data}`;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  buttonFeedback(button, '✓ Downloaded', 2000, modalId);
}

// The back end's reason in the user's words: without its "Could not save
// file:" lead and the error number, the path first and its reason after it
// (a link refusal too), followed by where the file went instead:
// the path it really got in the download folder, the name the page's own
// download took, or why it got none.
function saveRefusedText(message, savedPath, downloadedAs, failure = '') {
  const plain = (text) => String(text || '')
    .replace(/^(Could not save file|Failed to copy file):\s*/, '')
    .replace(/\s*\(os error \d+\)$/, '')
    .replace(/^(.+) is (a link of another user: not followed)$/s, '$1: $2')
    .trim();
  const reason = plain(message);
  const why = reason ? `Could not save the file: ${reason}` : 'Could not save the file';
  if (savedPath) return `${why}; it was downloaded instead to ${savedPath}.`;
  if (downloadedAs) return `${why}; it was downloaded instead as ${downloadedAs}.`;
  const failed = plain(failure);
  return `${why}; it could not be downloaded either${failed ? `: ${failed}` : ''}.`;
}
