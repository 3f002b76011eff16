package com.corvane.quillcore.pdf;

import java.io.IOException;
import java.io.Writer;
import java.text.Normalizer;
import java.util.ArrayList;
import java.util.List;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPage;
import org.apache.pdfbox.text.PDFTextStripper;
import org.apache.pdfbox.text.TextPosition;

/**
 * Finds every place where a text occurs in a document, ignoring case. Words may sit in separate
 * text runs and on separate lines: a space in the text searched for matches one space or line
 * break between the words, or none where the document leaves no gap. The document's text is read
 * once, a page at a time, so a search costs time in proportion to the document's size.
 */
public final class AnchorFinder {
    /** Where the text was found: page index and its bounds on the displayed page, y from the top. */
    public record Anchor(int pageIndex, float left, float top, float right, float bottom) {}

    private AnchorFinder() {}

    public static List<Anchor> findAll(PDDocument doc, String needle) throws IOException {
        String wanted = fold(needle).strip().replaceAll("\\s+", " ");
        List<Anchor> found = new ArrayList<>();
        if (wanted.isEmpty()) return found;
        Search s = new Search(wanted, found);
        s.setSortByPosition(true);
        s.writeText(doc, Writer.nullWriter());
        return found;
    }

    /** Compatibility forms (ligatures, full-width letters) as their plain letters, lower case. */
    private static String fold(String s) {
        return Normalizer.normalize(s, Normalizer.Form.NFKC).toLowerCase(java.util.Locale.ROOT);
    }

    private static final class Search extends PDFTextStripper {
        private final String wanted;
        private final List<Anchor> found;
        // The current page's text, one entry per character, each pointing at the glyph it came
        // from (null for the spaces between words and lines); white space runs count as one space.
        private final StringBuilder text = new StringBuilder();
        private final List<TextPosition> owner = new ArrayList<>();

        Search(String wanted, List<Anchor> found) throws IOException {
            this.wanted = wanted;
            this.found = found;
        }

        private void space() {
            if (text.length() > 0 && text.charAt(text.length() - 1) != ' ') {
                text.append(' ');
                owner.add(null);
            }
        }

        @Override
        protected void startPage(PDPage page) {
            text.setLength(0);
            owner.clear();
        }

        @Override
        protected void writeString(String ignored, List<TextPosition> positions) {
            for (TextPosition p : positions) {
                String u = p.getUnicode();
                if (u == null) continue;
                String f = fold(u);
                for (int k = 0; k < f.length(); k++) {
                    char c = f.charAt(k);
                    if (Character.isWhitespace(c) || Character.isSpaceChar(c)) {
                        space();
                    } else {
                        text.append(c);
                        owner.add(p);
                    }
                }
            }
        }

        @Override
        protected void writeWordSeparator() {
            space();
        }

        @Override
        protected void writeLineSeparator() {
            space();
        }

        @Override
        protected void endPage(PDPage page) {
            int n = text.length();
            for (int at = 0; at < n; ) {
                int end = text.charAt(at) == ' ' ? -1 : matchAt(at);
                if (end < 0) {
                    at++;
                    continue;
                }
                found.add(bounds(at, end));
                at = end;
            }
            text.setLength(0);
            owner.clear();
        }

        /** The end of a match starting at {@code at}, or -1. */
        private int matchAt(int at) {
            int k = at;
            for (int j = 0; j < wanted.length(); j++) {
                char c = wanted.charAt(j);
                if (c == ' ') {
                    if (k < text.length() && text.charAt(k) == ' ') k++;
                } else if (k < text.length() && text.charAt(k) == c) {
                    k++;
                } else {
                    return -1;
                }
            }
            return k;
        }

        private Anchor bounds(int from, int to) {
            float left = Float.MAX_VALUE, top = Float.MAX_VALUE, right = -Float.MAX_VALUE, bottom = -Float.MAX_VALUE;
            int rotation = ((getCurrentPage().getRotation() % 360) + 360) % 360;
            for (int k = from; k < to; k++) {
                TextPosition p = owner.get(k);
                if (p == null) continue;
                // The glyph's origin is given on the displayed page; its advance and its up side
                // point the way the text runs there (down the page on a page turned by 90 degrees).
                double angle = Math.toRadians(rotation - p.getDir());
                float ax = (float) Math.cos(angle), ay = (float) Math.sin(angle);
                float ux = ay, uy = -ax;
                // The glyph's own height is often only the x-height: take the font size for the
                // ascender and a quarter of it for the descender, so a box beside it leaves it clear.
                float size = Math.abs(p.getFontSizeInPt());
                float w = p.getWidthDirAdj(), up = Math.max(p.getHeightDir(), 0.8f * size), down = 0.25f * size;
                float[][] corners = {{0, up}, {w, up}, {0, -down}, {w, -down}};
                for (float[] c : corners) {
                    float x = p.getX() + c[0] * ax + c[1] * ux, y = p.getY() + c[0] * ay + c[1] * uy;
                    left = Math.min(left, x);
                    right = Math.max(right, x);
                    top = Math.min(top, y);
                    bottom = Math.max(bottom, y);
                }
            }
            return new Anchor(getCurrentPageNo() - 1, left, top, right, bottom);
        }
    }
}
