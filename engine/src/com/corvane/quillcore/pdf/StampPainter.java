package com.corvane.quillcore.pdf;

import com.corvane.quillcore.pdf.StampLayout.Block;
import com.corvane.quillcore.pdf.StampLayout.Plan;
import com.corvane.quillcore.pdf.TextFitting.Area;
import com.corvane.quillcore.pdf.TextFitting.Fitted;
import com.corvane.quillcore.pdf.TextFitting.Line;
import com.corvane.quillcore.pdf.TextFitting.Piece;
import java.awt.Color;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.font.PDFont;
import org.apache.pdfbox.pdmodel.graphics.image.PDImageXObject;
import org.apache.pdfbox.pdmodel.graphics.state.RenderingMode;

/**
 * Draws a stamp into a box of width × height points whose origin is its bottom-left corner.
 * Two designs: "corvane" (framed card, details under the signer's name) and "adobe" (name or
 * image beside the details, or above them in a tall box); nothing is drawn outside the box.
 * Lines wrap, at the largest size that fits and never below a readable floor. The signer's name
 * is always shown whole (broken only between words or after a hyphen, in large type too) and every
 * other detail keeps at least its first line: a long one is cut with an ellipsis before another is
 * left out, and a box too small even for that is refused before anything is signed
 * ({@link #checkFits}), naming a size at which every detail shows whole and the image is usable.
 * Where the parts go is {@link StampLayout}'s; this draws them.
 */
public final class StampPainter implements AutoCloseable {
    private static final Color CARD = new Color(0xf0, 0xfa, 0xf9);
    private static final Color BADGE = new Color(0x16, 0xa3, 0x4a);

    private final PDDocument doc;
    private final StampFonts fonts;
    private final StampLayout layout;

    public StampPainter(PDDocument doc) {
        this.doc = doc;
        this.fonts = new StampFonts(doc);
        this.layout = new StampLayout(new TextFitting(fonts));
    }

    /** Ends the painter's use of its fonts: once its document is saved, or not to be saved. */
    @Override
    public void close() {
        fonts.close();
    }

    /** The image of a stamp, read before anything is drawn so that a bad image refuses early. */
    public PDImageXObject image(StampContent content) throws IOException {
        if (!content.hasImage()) return null;
        try {
            return PDImageXObject.createFromByteArray(doc, content.image(), "stamp");
        } catch (IOException | IllegalArgumentException | UnsupportedOperationException e) {
            throw new ImageUnreadable(e);
        }
    }

    public static final class ImageUnreadable extends IOException {
        private static final long serialVersionUID = 1L;

        // Its cause: the image's embedding may have met a full disk rather than a bad image.
        ImageUnreadable(Exception cause) {
            super("The signature image is not a PNG, JPEG, GIF or BMP image", cause);
        }
    }

    /**
     * A box too small for the details: its page (1 for the first), and the smallest size in points
     * of the page at which every detail shows whole, or null when no size on the page shows them so.
     */
    public static final class BoxTooSmall extends IOException {
        private static final long serialVersionUID = 1L;
        private final int page;
        private final transient Box box;
        private final transient Size fits;

        BoxTooSmall(Box box, Size fits) {
            super("The signature box on page " + (box.pageIndex() + 1) + " is too small for the signature details: "
                + "make the box larger or leave out some details");
            this.page = box.pageIndex() + 1;
            this.box = box;
            this.fits = fits;
        }

        public int page() {
            return page;
        }

        public Box box() {
            return box;
        }

        public Size fits() {
            return fits;
        }
    }

    /** A width and height in points. */
    public record Size(float width, float height) {}

    /** Characters of one detail that no installed font can draw. */
    public static final class MissingGlyphs extends IOException {
        private static final long serialVersionUID = 1L;

        MissingGlyphs(String field, List<Integer> cps) {
            super("No installed font can draw " + listed(cps) + " in " + field
                + ": the stamp would not show what was typed; change or leave out "
                + (cps.size() == 1 ? "that character" : "those characters"));
        }

        /** The signer's name, which the certificate gives: a font is wanted, not other characters. */
        MissingGlyphs(List<Integer> cps) {
            super(UndrawableName.message(cps, listed(cps)));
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

    public void paint(PDPageContentStream cs, float w, float h, StampContent content) throws IOException {
        PDImageXObject image = image(content);
        cs.saveGraphicsState();
        cs.addRect(0, 0, w, h);
        cs.clip();
        if (content.signerName() == null) {
            if (image != null) drawImage(cs, image, 0, 0, w, h);
        } else {
            Plan plan = layout.plan(w, h, content, image);
            if (!"adobe".equals(content.style())) drawCard(cs, w, h);
            if (plan.image() != null) drawImage(cs, image, plan.image());
            if (plan.name() != null) drawText(cs, plan.name(), false);
            drawText(cs, plan.details(), content.badge());
        }
        cs.restoreGraphicsState();
    }

    /**
     * Refuses a box in which the stamp could not show the signer's name whole and every other
     * detail with at least its first line at the readable size, saying the smallest size (within
     * the page's, {@code pageSize} of a page index) at which every detail shows whole, so that a
     * user who follows the advice gets a stamp with nothing cut; with {@code keepSize}, no side of
     * it is smaller than the box's. Asked before the token's PIN, with a date of the width the
     * stamp will show, so that the stamp then drawn is the one checked here.
     */
    public void checkFits(List<Box> boxes, StampContent content, java.util.function.IntFunction<Size> pageSize,
                          boolean keepSize) throws IOException {
        if (content.signerName() == null) return;
        PDImageXObject image = image(content);
        java.util.Set<String> sizes = new java.util.HashSet<>();
        for (Box box : boxes) {
            if (!sizes.add(box.width() + "x" + box.height())) continue;
            if (!layout.fits(box.width(), box.height(), content, image)) {
                Size page = pageSize.apply(box.pageIndex());
                int[] fit = layout.smallestShowingAll(box, page.width(), page.height(), keepSize, content, image);
                throw new BoxTooSmall(box, fit == null ? null : new Size(fit[0], fit[1]));
            }
        }
    }

    /** Refuses, naming them and their detail, characters that no installed font can draw. */
    public void checkText(StampContent c) throws IOException {
        if (c.signerName() != null) {
            List<Integer> cps = new ArrayList<>(fonts.missing(c.signerName(), true));
            for (int cp : fonts.missing(c.signerName(), false)) if (!cps.contains(cp)) cps.add(cp);
            if (!cps.isEmpty()) throw new MissingGlyphs(cps);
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

    private void drawCard(PDPageContentStream cs, float w, float h) throws IOException {
        float line = Math.max(0.5f, Math.min(w, h) * 0.012f);
        cs.setNonStrokingColor(CARD);
        cs.addRect(0, 0, w, h);
        cs.fill();
        cs.setStrokingColor(StampLayout.ACCENT);
        cs.setLineWidth(line);
        cs.addRect(line / 2, line / 2, w - line, h - line);
        cs.stroke();
    }

    /** The text fitted to its area, lines from its top down, each run of one font drawn at once. */
    private static void drawText(PDPageContentStream cs, Block block, boolean badge) throws IOException {
        Area a = block.area();
        if (a == null) return;
        Fitted f = block.fitted();
        if (badge) {
            float d = TextFitting.badgeSize(a);
            drawBadge(cs, a.x() + a.w() - d, a.y() + a.h() - d, d);
        }
        for (Line line : f.lines()) {
            float x = a.x(), baseline = a.y() + a.h() - line.top() - line.size() * TextFitting.ASCENT;
            cs.setNonStrokingColor(line.color());
            List<Piece> ps = Shaping.visual(line.pieces(), line.pieces().stream().map(q -> q.glyph().text()).toList(),
                StampPainter::mirrored);
            List<String> texts = ps.stream().map(q -> q.glyph().text()).toList();
            float[][] marks = Marks.offsets(ps);
            int i = 0;
            while (i < ps.size()) {
                // Glyphs that stand for other text (a joined form, a vowel sign drawn first) say
                // what was typed, so that copying and searching give it back.
                int span = Shaping.standsFor(texts, i);
                if (span > 0) {
                    beginActualText(cs, Shaping.unshape(String.join("", texts.subList(i, i + span))));
                    x = drawRun(cs, ps.subList(i, i + span), marks, i, x, baseline, line.size());
                    cs.endMarkedContent();
                    i += span;
                    continue;
                }
                int end = i + 1;
                while (end < ps.size() && Shaping.standsFor(texts, end) == 0) end++;
                x = drawRun(cs, ps.subList(i, end), marks, i, x, baseline, line.size());
                i = end;
            }
        }
    }

    /**
     * The glyphs from x on the baseline, each run of one font drawn at once, a mark moved onto its
     * letter by its own ({@code marks} from {@code at} on: {@link Marks}); where they end.
     */
    private static float drawRun(PDPageContentStream cs, List<Piece> ps, float[][] marks, int at, float x,
                                 float baseline, float size) throws IOException {
        int i = 0;
        while (i < ps.size()) {
            PDFont font = ps.get(i).glyph().font();
            float[] moved = marks[at + i];
            StringBuilder run = new StringBuilder();
            float width = 0;
            do {
                run.append(ps.get(i).glyph().text());
                width += ps.get(i).width() * size;
                i++;
            } while (moved == null && i < ps.size() && ps.get(i).glyph().font() == font && marks[at + i] == null);
            cs.beginText();
            cs.setFont(font, size);
            if (moved != null) cs.setRenderingMode(RenderingMode.NEITHER);
            cs.newLineAtOffset(x, baseline);
            cs.showText(run.toString());
            cs.endText();
            if (moved != null) {
                cs.setRenderingMode(RenderingMode.FILL);
                Marks.draw(cs, ps.get(i - 1).glyph(), x + moved[0] * size, baseline + moved[1] * size, size * moved[2]);
            }
            x += width;
        }
        return x;
    }

    /**
     * A span whose /ActualText is the text, as an inline dictionary: readers take it from there,
     * not from a named resource, which is all the library writes.
     */
    @SuppressWarnings("deprecation")
    private static void beginActualText(PDPageContentStream cs, String text) throws IOException {
        StringBuilder hex = new StringBuilder("FEFF");
        for (char ch : text.toCharArray()) hex.append(String.format("%04X", (int) ch));
        cs.appendRawCommands("/Span <</ActualText <" + hex + ">>> BDC\n");
    }

    /** The piece with its bracket turned round, where the font has the other one. */
    private static Piece mirrored(Piece p) {
        int cp = p.glyph().text().codePointAt(0), m = Shaping.mirrored(cp);
        if (m == cp) return p;
        String s = new String(Character.toChars(m));
        try {
            p.glyph().font().encode(s);
        } catch (IOException | IllegalArgumentException e) {
            return p;
        }
        return new Piece(new StampFonts.Glyph(p.glyph().font(), s), p.width(), p.space(), p.wide());
    }

    private static void drawImage(PDPageContentStream cs, PDImageXObject image, Area a) throws IOException {
        drawImage(cs, image, a.x(), a.y(), a.w(), a.h());
    }

    private static void drawImage(PDPageContentStream cs, PDImageXObject image, float x, float y, float w, float h)
            throws IOException {
        if (w <= 0 || h <= 0) return;
        float scale = Math.min(w / image.getWidth(), h / image.getHeight());
        float iw = image.getWidth() * scale, ih = image.getHeight() * scale;
        cs.drawImage(image, x + (w - iw) / 2, y + (h - ih) / 2, iw, ih);
    }

    /** A filled circle with a check mark. */
    private static void drawBadge(PDPageContentStream cs, float x, float y, float d) throws IOException {
        if (d <= 2) return;
        float r = d / 2, cx = x + r, cy = y + r, k = 0.5523f * r;
        cs.setNonStrokingColor(BADGE);
        cs.moveTo(cx + r, cy);
        cs.curveTo(cx + r, cy + k, cx + k, cy + r, cx, cy + r);
        cs.curveTo(cx - k, cy + r, cx - r, cy + k, cx - r, cy);
        cs.curveTo(cx - r, cy - k, cx - k, cy - r, cx, cy - r);
        cs.curveTo(cx + k, cy - r, cx + r, cy - k, cx + r, cy);
        cs.fill();
        cs.setStrokingColor(Color.WHITE);
        cs.setLineWidth(d * 0.12f);
        cs.moveTo(cx - r * 0.45f, cy);
        cs.lineTo(cx - r * 0.1f, cy - r * 0.35f);
        cs.lineTo(cx + r * 0.5f, cy + r * 0.35f);
        cs.stroke();
    }
}
