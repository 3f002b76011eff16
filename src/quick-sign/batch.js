// Quick-sign page: signing every chosen document in one run, and its summary.
'use strict';

function showBatchProgress() {
  let panel = $('batch-progress');
  if (!panel) {
    panel = $('batch-progress-template').content.firstElementChild.cloneNode(true);
    $('sign-card').appendChild(panel);
  }
  show(panel, true);
  keepProgressInView();
  return panel;
}

// The panel is the last thing in the side bar, below the fold on a small
// window: each step brings its card back into view, so the run can be followed.
function keepProgressInView() {
  $('sign-card').scrollIntoView({ block: 'nearest' });
}

function updateBatchProgress(done, total, name, status) {
  $('batch-progress-text').textContent = `${status} — ${name}`;
  $('batch-progress-count').textContent = `${done} / ${total}`;
  $('batch-progress-fill').style.width = `${total ? Math.round((done / total) * 100) : 0}%`;
  keepProgressInView();
}

function batchDocTitle(name) {
  return name.replace(/\.pdf$/i, '') || 'document';
}

// Base64, page sizes and one box per page of one file of the batch.
async function prepareBatchFile(file, common) {
  const pdfBase64 = await fileToBase64(file);
  const bytes = new Uint8Array(await file.arrayBuffer());
  const doc = await pdfjsLib.getDocument({ data: bytes, isEvalSupported: false, worker: pdfWorker() }).promise;
  try {
    const boxes = [];
    for (let n = 1; n <= doc.numPages; n++) {
      const page = await doc.getPage(n);
      const vp = page.getViewport({ scale: 1 });
      boxes.push({ page: n, ...common, page_width: vp.width, page_height: vp.height });
      page.cleanup();
    }
    return { pdfBase64, boxes, title: batchDocTitle(file.name) };
  } finally {
    doc.destroy();
  }
}

function batchFileFields(prepared, v) {
  return {
    pdf_base64: prepared.pdfBase64,
    image_base64: state.signImageBase64 || '',
    boxes: prepared.boxes,
    doc_title: prepared.title,
    mode: v.mode,
    reason: v.reason,
    location: v.location,
    user_id: v.userId,
    show_verified_badge: v.showBadge,
    appearance_style: v.appearanceStyle,
    custom_fields: collectCustomFields(),
  };
}

function batchImageRequest(prepared, v) {
  const f = batchFileFields(prepared, v);
  return {
    pdf_base64: f.pdf_base64,
    image_base64: f.image_base64,
    boxes: f.boxes,
    doc_title: f.doc_title,
    mode: 'image_only',
    reason: null,
    location: null,
    placement_mode: 'custom',
    search_text: null,
    search_direction: null,
    search_gap: null,
    search_width: null,
    search_height: null,
    user_id: f.user_id,
    show_verified_badge: f.show_verified_badge,
    appearance_style: f.appearance_style,
    custom_fields: f.custom_fields,
  };
}

// A file of the batch that could not be read here: nothing was sent for it.
class FileRefused extends Error {}

// The engine refused this file's request itself (a bad request, or content it
// cannot sign): no PIN was asked and no session opened.
function refusedBeforePin(reply) {
  return reply.success !== true && (reply.engine_status === 400 || reply.engine_status === 422);
}

async function handleBatchSign() {
  const method = state.signMethod;
  if (needsStampImage(method)) {
    if (!state.signImageBase64) {
      window.alert('Please upload or draw a signature image.');
      return;
    }
  }
  const dsc = isDscMethod(method);
  const v = commonSignValues(method);
  // The signer chosen on the shared box signs every file of the batch.
  const alias = dsc && boxState.shared.certAlias ? { cert_alias: boxState.shared.certAlias } : {};
  const common = { ...boxFractions(boxState.shared), ...alias };
  const files = state.selectedFiles.slice();
  const total = files.length;
  const btn = $('sign-btn');
  const savedContent = Array.from(btn.childNodes);
  btn.disabled = true;
  showBatchProgress();

  // A token that comes with a failed first file is kept all the same, so the
  // other files are signed in the session and the session is ended. A file
  // refused for its own content before any PIN opens nothing: the next file
  // opens the session. Anything else (a PIN refused, no engine) ends the run's
  // signing, so no PIN is asked again for each file.
  let token = null;
  let mayOpen = dsc;
  const results = [];
  for (let i = 0; i < total; i++) {
    const file = files[i];
    const result = { name: file.name, success: false, error: '', signedPath: '', documentId: null };
    const opening = dsc && !token && mayOpen;
    updateBatchProgress(i, total, file.name, opening ? 'Waiting for DSC PIN...' : 'Signing...');
    try {
      if (dsc && !token && !mayOpen) throw new Error('Session lost after 1st PDF');
      let prepared;
      try {
        prepared = await prepareBatchFile(file, common);
      } catch (err) {
        throw new FileRefused(errorText(err));
      }
      result.pageSizes = prepared.boxes.map((b) => [b.page_width, b.page_height]);
      let reply;
      if (opening) {
        reply = await invoke('session_start', { payload: batchFileFields(prepared, v) });
        if (reply && typeof reply.session_token === 'string' && reply.session_token !== '') token = reply.session_token;
        else if (!(reply && refusedBeforePin(reply))) mayOpen = false;
      } else if (dsc) {
        reply = await invoke('session_sign', { payload: { session_token: token, ...batchFileFields(prepared, v) } });
      } else {
        reply = await invoke('sign_pdf_with_image', { payload: batchImageRequest(prepared, v) });
      }
      if (reply && reply.success === true) {
        result.success = true;
        result.signedPath = reply.signed_path || '';
        result.documentId = reply.document_id ?? null;
        // Signed and saved without its History row: the reply says why.
        if (result.documentId === null && v.userId !== null && v.userId !== undefined) result.note = String(reply.message);
      } else {
        result.error = reply ? String(reply.message) : 'No reply';
      }
    } catch (err) {
      if (opening && !(err instanceof FileRefused)) mayOpen = false;
      result.error = errorText(err);
    }
    results.push(result);
  }
  updateBatchProgress(total, total, 'Finalizing ZIP...', 'Please wait');

  if (token) {
    try {
      await invoke('session_end', { sessionToken: token });
    } catch (err) {
      console.warn('The signing session could not be ended:', err);
    }
  }

  const signed = results.filter((r) => r.success);
  let zip = null;
  if (signed.length >= 2) {
    const batchTitle = $('doc-title').value.trim() || `Batch of ${signed.length} PDFs`;
    try {
      const reply = await invoke('finalize_batch_zip', {
        payload: {
          batch_title: batchTitle,
          signed_paths: signed.map((r) => r.signedPath).filter((p) => p),
          sign_method: v.mode,
          user_id: v.userId,
          temp_document_ids: signed.map((r) => r.documentId).filter((id) => id !== null && id !== undefined),
        },
      });
      if (reply && reply.success === true) {
        // A warning line each for a single file left out of the archive, and for those that stayed on disk.
        const notes = Array.isArray(reply.not_archived) ? reply.not_archived.map(String) : [];
        if (reply.single_files_kept === true) notes.push(`Single files kept: ${reply.kept_why}`);
        zip = { path: reply.zip_path, count: reply.file_count, title: batchTitle, notes };
      }
      else console.warn('The batch archive was not made:', reply && reply.message);
    } catch (err) {
      console.warn('The batch archive was not made:', err);
    }
  }

  // Files refused for a box too small: the shared box takes the sizes named.
  const grown = takeNamedSizesOfBatch(results.filter((r) => !r.success)
    .map((r) => ({ name: r.name, message: r.error, pageSizes: r.pageSizes })));

  btn.replaceChildren(...savedContent);
  btn.disabled = false;
  showBatchResult(results, zip);
  showBatchSummary(results, zip, grown);
}

// The panel's last words: the run is over, and what did not work.
function showBatchResult(results, zip) {
  const n = results.length;
  const signed = results.filter((r) => r.success).length;
  const failed = results.filter((r) => !r.success).map((r) => r.name);
  let status = 'Done';
  let text = `${signed} of ${n} PDF${n === 1 ? '' : 's'} signed`;
  if (failed.length) {
    status = `${failed.length} of ${n} failed`;
    text = failed.join(', ');
  } else if (signed >= 2 && !zip) {
    status = 'ZIP not made';
  }
  updateBatchProgress(n, n, text, status);
}

function summaryLine(text, color, size) {
  const line = document.createElement('div');
  line.style.color = color;
  line.style.fontSize = size;
  line.textContent = text;
  return line;
}

// One warning line of the batch summary: an alert icon and the text as given.
function warningLine(message, extraClass) {
  const line = document.createElement('div');
  line.className = extraClass ? `qs-batch-warning ${extraClass}` : 'qs-batch-warning';
  const text = document.createElement('span');
  text.textContent = message;
  line.append(icon('i-alert-triangle'), text);
  return line;
}

function summaryList(heading, color, items) {
  const head = document.createElement('div');
  head.style.color = color;
  head.style.fontWeight = '600';
  head.textContent = heading;
  const list = document.createElement('ul');
  list.style.margin = '4px 0 8px 18px';
  list.style.padding = '0';
  for (const fill of items) {
    const li = document.createElement('li');
    fill(li);
    list.appendChild(li);
  }
  return [head, list];
}

function showBatchSummary(results, zip, grown = '') {
  const signed = results.filter((r) => r.success);
  const failed = results.filter((r) => !r.success);
  const n = results.length;
  setResultHeading(failed.length === 0 ? 'success' : signed.length === 0 ? 'failed' : 'partial');
  const subtitle = $('modal-subtitle');
  const parts = [summaryLine(`${signed.length} of ${n} PDF${n === 1 ? '' : 's'} signed successfully`,
    signed.length ? 'var(--success-text)' : 'var(--danger-text)', '16px')];
  if (failed.length) parts.push(summaryLine(`${failed.length} failed`, 'var(--danger-text)', '13px'));
  const details = document.createElement('div');
  details.className = 'qs-batch-details';
  Object.assign(details.style, {
    maxHeight: '200px', overflowY: 'auto', textAlign: 'left', fontSize: '12px', color: 'var(--text-secondary)',
    background: 'var(--summary-bg)', padding: '10px', borderRadius: '6px', marginTop: '10px',
  });
  if (signed.length) {
    // A file signed without its History row gets a warning line: its saved name and why.
    details.append(...summaryList('✓ Signed:', 'var(--success-text)', signed.map((r) => (li) => {
      li.textContent = r.name;
      if (r.note) li.appendChild(warningLine(r.note));
    })));
  }
  for (const note of zip ? zip.notes : []) details.appendChild(warningLine(note));
  if (failed.length) {
    details.append(...summaryList('✗ Failed:', 'var(--danger-text)', failed.map((r) => (li) => {
      const name = document.createElement('b');
      name.textContent = r.name;
      li.append(name, `: ${r.error}`);
    })));
  }
  if (grown) details.appendChild(warningLine(grown, 'qs-batch-grown'));
  parts.push(details);
  subtitle.replaceChildren(...parts);
  setNotRecordedNotice('');
  const unlisted = signed.some((r) => r.note);
  $('modal-saved-path').textContent = signed.length && !unlisted ? 'Signed PDFs are available in your History.' : '';

  const preview = $('modal-preview-btn');
  const download = $('modal-download-btn');
  show(preview, false);
  if (signed.length && zip) {
    download.textContent = `⬇ Download ZIP (${zip.count} files)`;
    download.disabled = false;
    download.onclick = () => downloadZip(download, zip);
    show(download, true);
  } else {
    show(download, false);
  }
  state.batchSummaryOpen = true;
  openResultModal();
}

async function downloadZip(button, zip) {
  const modalId = state.resultModalId;
  const saved = Array.from(button.childNodes);
  const restore = () => {
    if (modalId !== state.resultModalId) return;
    button.replaceChildren(...saved);
    button.disabled = false;
  };
  button.disabled = true;
  button.textContent = '⏳ Reading ZIP...';
  let reply;
  try {
    reply = await invoke('read_file_as_base64', { filePath: zip.path });
  } catch (err) {
    window.alert('Error: ' + errorText(err));
    restore();
    return;
  }
  restore();
  if (!reply || reply.success !== true) {
    window.alert('Download failed: ' + (reply ? reply.message : ''));
    return;
  }
  await smartSaveOrDownload({
    sourcePath: zip.path, data: reply.base64, fileName: `${zip.title}.zip`, mimeType: 'application/zip', button, modalId,
  });
}
