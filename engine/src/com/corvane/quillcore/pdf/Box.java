package com.corvane.quillcore.pdf;

/**
 * A stamp's place on a page as the user sees it: page index (0 for the first page), the top-left
 * corner and the size in points, measured on the page as displayed (its rotation applied).
 */
public record Box(int pageIndex, float left, float top, float width, float height) {}
