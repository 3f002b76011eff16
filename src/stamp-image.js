// The signature image in a form the signing engine can draw. PNG, JPEG, GIF and
// BMP files stay as chosen; any other picture the browser can show (SVG, WebP,
// AVIF, ...) is drawn on a canvas and kept as PNG, so that an image that would
// fail at every signing is never kept.
'use strict';

const STAMP_IMAGE_UNUSABLE =
  'This file is not a picture that can be used. Please choose a PNG, JPEG, GIF, BMP, SVG or WebP image.';

// The longest side of a converted image: drawings become sharp enough for a
// stamp, and no picture outgrows what a canvas can hold.
const STAMP_VECTOR_SIDE = 1200;
const STAMP_MAX_SIDE = 4096;

function stampImageKind(base64) {
  let head = '';
  try {
    head = atob(base64.slice(0, 16));
  } catch {
    return 'unknown';
  }
  if (head.startsWith('\x89PNG')) return 'png';
  if (head.startsWith('\xff\xd8\xff')) return 'jpeg';
  if (head.startsWith('GIF8')) return 'gif';
  if (head.startsWith('BM')) return 'bmp';
  return 'unknown';
}

function looksLikeSvg(base64) {
  try {
    return atob(base64.slice(0, 1400)).includes('<svg');
  } catch {
    return false;
  }
}

// Resolves with a data URL of an image the engine reads; rejects with
// STAMP_IMAGE_UNUSABLE when the browser cannot decode the file.
async function stampImageDataUrl(dataUrl) {
  const comma = dataUrl.indexOf(',');
  const base64 = comma < 0 ? '' : dataUrl.slice(comma + 1);
  const kind = stampImageKind(base64);
  const svg = kind === 'unknown' && looksLikeSvg(base64);
  // The type follows the content, not the file's name: an SVG must be named one to decode.
  let typed = dataUrl;
  if (kind !== 'unknown') typed = `data:image/${kind};base64,${base64}`;
  else if (svg) typed = 'data:image/svg+xml;base64,' + base64;
  const img = new Image();
  img.src = typed;
  try {
    await img.decode();
  } catch {
    throw new Error(STAMP_IMAGE_UNUSABLE);
  }
  if (kind !== 'unknown') return typed;

  const w = img.naturalWidth || 300;
  const h = img.naturalHeight || 150;
  const long = Math.max(w, h);
  const scale = Math.min(svg ? STAMP_VECTOR_SIDE / long : 1, STAMP_MAX_SIDE / long);
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(w * scale));
  canvas.height = Math.max(1, Math.round(h * scale));
  canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
  const png = canvas.toDataURL('image/png');
  if (!png.startsWith('data:image/png')) throw new Error(STAMP_IMAGE_UNUSABLE);
  return png;
}
