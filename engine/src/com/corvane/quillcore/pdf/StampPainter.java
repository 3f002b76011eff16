package com.corvane.quillcore.pdf;

import com.corvane.quillcore.pdf.StampLayout.Block;
import com.corvane.quillcore.pdf.StampLayout.Plan;
import com.corvane.quillcore.pdf.TextFitting.Area;
import com.corvane.quillcore.pdf.TextFitting.Fitted;
import com.corvane.quillcore.pdf.TextFitting.Line;
import com.corvane.quillcore.pdf.TextFitting.Piece;
import java.awt.Color;
import java.io.IOException;
import java.util.List;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.font.PDFont;
import org.apache.pdfbox.pdmodel.graphics.image.PDImageXObject;
import org.apache.pdfbox.pdmodel.graphics.state.RenderingMode;

/**
 * Draws a stamp into a box of width × height points whose origin is its bottom-left corner.
 * Two designs: "corvane" (framed card, details under the signer's name) and "adobe" (name or
 * image beside the details, or above them in a tall box); nothing is drawn outside the box.
 * Where the parts go is {@link StampLayout}'s, by the same rule the check before the PIN
 * ({@link StampChecks}) asked of the box; this draws them.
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

    /** The stamp in a w × h box on a page of pageWidth × pageHeight points as shown. */
    public void paint(PDPageContentStream cs, float w, float h, StampContent content, float pageWidth,
                      float pageHeight) throws IOException {
        PDImageXObject image = StampImage.read(doc, content);
        cs.saveGraphicsState();
        cs.addRect(0, 0, w, h);
        cs.clip();
        if (content.signerName() == null) {
            if (image != null) drawImage(cs, image, StampImage.placed(image, new Area(0, 0, w, h)));
        } else {
            Plan plan = layout.plan(w, h, layout.demand(content, image, pageWidth, pageHeight));
            if (!"adobe".equals(content.style())) drawCard(cs, w, h);
            if (plan.image() != null) drawImage(cs, image, plan.image());
            if (plan.name() != null) drawText(cs, plan.name(), false);
            drawText(cs, plan.details(), content.badge());
        }
        cs.restoreGraphicsState();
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
            float d = TextFitting.badgeSize(f);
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

    /** The image at the place the layout gave it. */
    private static void drawImage(PDPageContentStream cs, PDImageXObject image, Area placed) throws IOException {
        if (placed.w() <= 0 || placed.h() <= 0) return;
        cs.drawImage(image, placed.x(), placed.y(), placed.w(), placed.h());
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
