package com.corvane.quillcore.pdf;

import java.io.IOException;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.function.IntFunction;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.graphics.image.PDImageXObject;

/**
 * What is checked of a stamp before the token's PIN is asked: that an installed font draws every
 * character of it, and that each box is large enough for it, by the rule the drawing follows
 * ({@link StampLayout#signs}), so that the stamp then drawn is the one checked here.
 */
public final class StampChecks implements AutoCloseable {
    private final PDDocument doc;
    private final StampFonts fonts;
    private final StampLayout layout;

    public StampChecks(PDDocument doc) {
        this.doc = doc;
        this.fonts = new StampFonts(doc);
        this.layout = new StampLayout(new TextFitting(fonts));
    }

    @Override
    public void close() {
        fonts.close();
    }

    /** A width and height in points of a page as it is shown. */
    public record Size(float width, float height) {}

    /** A size in whole points. */
    public record Points(int width, int height) {}

    /**
     * A box too small for its stamp: its page (1 for the first), and the smallest size in whole
     * points of the page that signs, or null when no size on the page does.
     */
    public static final class BoxTooSmall extends IOException {
        private static final long serialVersionUID = 1L;
        private final int page;
        private final transient Points fits;

        BoxTooSmall(Box box, Points fits) {
            super("The signature box on page " + (box.pageIndex() + 1) + " is too small for the signature details: "
                + "make the box larger or leave out some details");
            this.page = box.pageIndex() + 1;
            this.fits = fits;
        }

        public int page() {
            return page;
        }

        public Points fits() {
            return fits;
        }
    }

    /** Characters of one detail that no installed font can draw. */
    public static final class MissingGlyphs extends IOException {
        private static final long serialVersionUID = 1L;

        MissingGlyphs(String field, List<Integer> cps) {
            super("No installed font can draw " + listed(cps) + " in " + field
                + ": the stamp would not show what was typed; change or leave out "
                + (cps.size() == 1 ? "that character" : "those characters"));
        }

        /** The signer's name, which the certificate gives: a font is wanted, not other characters. */
        MissingGlyphs(List<Integer> cps, String name) {
            super(UndrawableName.message(cps, listed(cps), name));
        }

        private static String listed(List<Integer> cps) {
            List<String> each = new ArrayList<>();
            for (int cp : cps) {
                String shown = Character.isISOControl(cp) ? "" : "\"" + new String(Character.toChars(cp)) + "\" ";
                each.add(shown + "(U+" + StampFonts.hex(cp) + ")");
            }
            if (each.size() == 1) return each.get(0);
            return String.join(", ", each.subList(0, each.size() - 1)) + " and " + each.get(each.size() - 1);
        }
    }

    /** Refuses, naming them and their detail, characters that no installed font can draw. */
    public void checkText(StampContent c) throws IOException {
        if (c.signerName() != null) {
            List<Integer> cps = new ArrayList<>(fonts.missing(c.signerName(), true));
            for (int cp : fonts.missing(c.signerName(), false)) if (!cps.contains(cp)) cps.add(cp);
            if (!cps.isEmpty()) throw new MissingGlyphs(cps, c.signerName());
        }
        requireGlyphs(c.reason(), "the reason");
        requireGlyphs(c.location(), "the location");
        for (Map.Entry<String, String> e : c.customFields().entrySet()) {
            requireGlyphs(e.getKey() + ": " + e.getValue(), "the field \"" + e.getKey() + "\"");
        }
    }

    private void requireGlyphs(String text, String field) throws IOException {
        if (text == null || text.isEmpty()) return;
        List<Integer> cps = fonts.missing(text, false);
        if (!cps.isEmpty()) throw new MissingGlyphs(field, cps);
    }

    /**
     * Refuses a box that does not sign, naming the smallest size (within the page's, {@code pageSize}
     * of a page index) that does; with {@code keepSize}, no side of it smaller than the box's. The
     * content carries a date of the width the stamp will show.
     */
    public void checkFits(List<Box> boxes, StampContent content, IntFunction<Size> pageSize, boolean keepSize)
            throws IOException {
        if (content.signerName() == null) return;
        PDImageXObject image = StampImage.read(doc, content);
        Set<String> seen = new HashSet<>();
        for (Box box : boxes) {
            Size page = pageSize.apply(box.pageIndex());
            if (!seen.add(box.width() + "x" + box.height() + "@" + page)) continue;
            StampLayout.Demand demand = layout.demand(content, image, page.width(), page.height());
            if (!layout.signs(box.width(), box.height(), demand)) {
                int[] fit = layout.smallestSigning(box, page.width(), page.height(), keepSize, demand);
                throw new BoxTooSmall(box, fit == null ? null : new Points(fit[0], fit[1]));
            }
        }
    }
}
