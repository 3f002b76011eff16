package com.corvane.quillcore.pdf;

import java.io.IOException;
import java.io.StringWriter;
import java.util.ArrayList;
import java.util.List;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.text.PDFTextStripper;
import org.apache.pdfbox.text.TextPosition;

/** Finds the first place where a text occurs in a document, page by page. */
public final class AnchorFinder {
    /** Where the text was found: page index and its bounds on the displayed page, y from the top. */
    public record Anchor(int pageIndex, float left, float top, float right, float bottom) {}

    private AnchorFinder() {}

    public static Anchor find(PDDocument doc, String needle) throws IOException {
        String wanted = normalise(needle);
        if (wanted.isEmpty()) return null;
        for (int i = 0; i < doc.getNumberOfPages(); i++) {
            Search s = new Search(wanted, i);
            s.setStartPage(i + 1);
            s.setEndPage(i + 1);
            s.setSortByPosition(true);
            s.writeText(doc, new StringWriter());
            if (s.found != null) return s.found;
        }
        return null;
    }

    private static String normalise(String s) {
        return s.strip().replaceAll("\\s+", " ");
    }

    private static final class Search extends PDFTextStripper {
        private final String wanted;
        private final int pageIndex;
        // The page's text, one entry per character, each pointing at the glyph it came from
        // (null for the spaces between words and lines); white space runs count as one space.
        private final StringBuilder text = new StringBuilder();
        private final List<TextPosition> owner = new ArrayList<>();
        Anchor found;

        Search(String wanted, int pageIndex) throws IOException {
            this.wanted = wanted;
            this.pageIndex = pageIndex;
        }

        private void space() {
            if (text.length() > 0 && text.charAt(text.length() - 1) != ' ') {
                text.append(' ');
                owner.add(null);
            }
        }

        @Override
        protected void writeString(String ignored, List<TextPosition> positions) {
            for (TextPosition p : positions) {
                String u = p.getUnicode();
                if (u == null) continue;
                for (int k = 0; k < u.length(); k++) {
                    char c = u.charAt(k);
                    if (Character.isWhitespace(c)) {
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
        protected void endPage(org.apache.pdfbox.pdmodel.PDPage page) {
            int at = text.indexOf(wanted);
            if (at < 0) return;
            float left = Float.MAX_VALUE, top = Float.MAX_VALUE, right = -Float.MAX_VALUE, bottom = -Float.MAX_VALUE;
            for (int k = at; k < at + wanted.length(); k++) {
                TextPosition p = owner.get(k);
                if (p == null) continue;
                left = Math.min(left, p.getX());
                right = Math.max(right, p.getX() + p.getWidth());
                top = Math.min(top, p.getY() - p.getHeight());
                bottom = Math.max(bottom, p.getY());
            }
            found = new Anchor(pageIndex, left, top, right, bottom);
        }
    }
}
