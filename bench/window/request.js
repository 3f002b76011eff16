// The request the quick-sign page sends for one document: image method,
// placement "same" on page 1 of an A4 page. Shared by the page and node.
function signRequest(pdfBase64) {
  return {
    pdf_base64: pdfBase64,
    image_base64: '',
    boxes: [{ page: 1, x_percent: 0.65, y_percent: 0.85, width_percent: 0.25, height_percent: 0.08, page_width: 595, page_height: 842 }],
    doc_title: 'bench',
    mode: 'dsc',
    reason: null,
    location: null,
    placement_mode: 'custom',
    search_text: null,
    search_direction: null,
    search_gap: null,
    search_width: null,
    search_height: null,
    user_id: null,
    show_verified_badge: true,
    appearance_style: 'corvane',
    custom_fields: {},
  };
}
if (typeof module !== 'undefined') module.exports = { signRequest };
