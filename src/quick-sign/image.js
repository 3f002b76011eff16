// Quick-sign page: the signature image (upload, drawing pad).
'use strict';

function shownBoxes() {
  return Object.values(boxState.boxElements).flat();
}

function setSignatureImage(dataUrl) {
  state.signImageBase64 = dataUrl;
  $('image-preview').src = dataUrl;
  show($('image-preview-wrap'), true);
  show(document.querySelector('.qs-image-tabs'), false);
  for (const c of document.querySelectorAll('#image-section .qs-tab-content')) c.style.display = 'none';
  shownBoxes().forEach(setBoxImage);
}

function removeSignatureImage() {
  state.signImageBase64 = null;
  show($('image-preview-wrap'), false);
  $('image-preview').removeAttribute('src');
  $('image-input').value = '';
  show(document.querySelector('.qs-image-tabs'), true);
  for (const c of document.querySelectorAll('#image-section .qs-tab-content')) c.style.display = '';
  shownBoxes().forEach(setBoxImage);
}

function loadImageFile(file) {
  if (!file) return;
  if (file.size > IMAGE_LIMIT) {
    window.alert('Image too large. Please use one under 5 MB.');
    return;
  }
  const reader = new FileReader();
  reader.onload = async () => {
    let image;
    try {
      image = await stampImageDataUrl(String(reader.result));
    } catch (err) {
      $('image-input').value = '';
      window.alert(err.message);
      return;
    }
    setSignatureImage(image);
  };
  reader.onerror = () => window.alert('Failed to read image file.');
  reader.readAsDataURL(file);
}

function applyImageForMethod(method) {
  if (method === 'dsc') {
    removeSignatureImage();
    return;
  }
  const fallback = state.userSettings && state.userSettings.default_signature_image;
  if (!state.signImageBase64 && fallback) setSignatureImage(fallback);
}

function wireImageSection() {
  for (const tab of document.querySelectorAll('#image-section .qs-tab')) {
    tab.addEventListener('click', () => {
      const name = tab.dataset.tab;
      for (const t of document.querySelectorAll('#image-section .qs-tab')) t.classList.toggle('active', t === tab);
      for (const c of document.querySelectorAll('#image-section .qs-tab-content')) {
        c.classList.toggle('active', c.dataset.tabContent === name);
      }
    });
  }
  const input = $('image-input');
  const zone = $('image-dropzone');
  zone.addEventListener('click', () => input.click());
  input.addEventListener('change', () => loadImageFile(input.files && input.files[0]));
  wirePageDropTarget(zone, (e) => {
    const file = e.dataTransfer && e.dataTransfer.files[0];
    if (file && file.type.startsWith('image/')) loadImageFile(file);
  });
  $('image-remove-btn').addEventListener('click', removeSignatureImage);
  wireDrawingPad();
}

function wireDrawingPad() {
  const canvas = $('draw-canvas');
  const ctx = canvas.getContext('2d');
  let last = null;
  const point = (clientX, clientY) => {
    const r = canvas.getBoundingClientRect();
    return {
      x: ((clientX - r.left) / r.width) * canvas.width,
      y: ((clientY - r.top) / r.height) * canvas.height,
    };
  };
  const stroke = (p) => {
    ctx.strokeStyle = '#1a1a2e';
    ctx.lineWidth = 2.5;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    ctx.moveTo(last.x, last.y);
    ctx.lineTo(p.x, p.y);
    ctx.stroke();
    last = p;
  };
  canvas.addEventListener('mousedown', (e) => { last = point(e.clientX, e.clientY); });
  canvas.addEventListener('mousemove', (e) => { if (last) stroke(point(e.clientX, e.clientY)); });
  canvas.addEventListener('mouseup', () => { last = null; });
  canvas.addEventListener('mouseleave', () => { last = null; });
  canvas.addEventListener('touchstart', (e) => {
    e.preventDefault();
    const t = e.touches[0];
    last = point(t.clientX, t.clientY);
  }, { passive: false });
  canvas.addEventListener('touchmove', (e) => {
    e.preventDefault();
    const t = e.touches[0];
    if (last && t) stroke(point(t.clientX, t.clientY));
  }, { passive: false });
  canvas.addEventListener('touchend', (e) => { e.preventDefault(); last = null; }, { passive: false });

  $('draw-clear-btn').addEventListener('click', () => ctx.clearRect(0, 0, canvas.width, canvas.height));
  $('draw-use-btn').addEventListener('click', () => {
    const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let drawn = false;
    for (let i = 3; i < pixels.length; i += 4) {
      if (pixels[i] > 0) {
        drawn = true;
        break;
      }
    }
    if (!drawn) {
      window.alert('Please draw your signature first!');
      return;
    }
    setSignatureImage(canvas.toDataURL('image/png'));
  });
}
