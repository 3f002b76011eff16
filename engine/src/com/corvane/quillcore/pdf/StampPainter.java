package com.corvane.quillcore.pdf;

import java.awt.Color;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.graphics.image.PDImageXObject;

/**
 * Draws a stamp into a box of width × height points whose origin is its bottom-left corner.
 * Two designs: "corvane" (framed card, details under the signer's name) and "adobe" (name or
 * image on the left, details on the right); nothing is drawn outside the box.
 */
public final class StampPainter {
    private static final Color INK = new Color(0x1f, 0x29, 0x37);
    private static final Color ACCENT = new Color(0x0f, 0x76, 0x6e);
    private static final Color CARD = new Color(0xf0, 0xfa, 0xf9);
    private static final Color BADGE = new Color(0x16, 0xa3, 0x4a);

    private final PDDocument doc;
    private final StampFonts fonts;

    public StampPainter(PDDocument doc) {
        this.doc = doc;
        this.fonts = new StampFonts(doc);
    }

    /** The image of a stamp, read before anything is drawn so that a bad image refuses early. */
    public PDImageXObject image(StampContent content) throws IOException {
        if (!content.hasImage()) return null;
        try {
            return PDImageXObject.createFromByteArray(doc, content.image(), "stamp");
        } catch (IOException | IllegalArgumentException | UnsupportedOperationException e) {
            throw new ImageUnreadable();
        }
    }

    public static final class ImageUnreadable extends IOException {
        private static final long serialVersionUID = 1L;

        ImageUnreadable() {
            super("The signature image is not a PNG, JPEG, GIF or BMP image");
        }
    }

    public void paint(PDPageContentStream cs, float w, float h, StampContent content) throws IOException {
        PDImageXObject image = image(content);
        cs.saveGraphicsState();
        cs.addRect(0, 0, w, h);
        cs.clip();
        if (content.signerName() == null) {
            if (image != null) drawImage(cs, image, 0, 0, w, h);
        } else if ("adobe".equals(content.style())) {
            paintTwoColumns(cs, w, h, content, image);
        } else {
            paintCard(cs, w, h, content, image);
        }
        cs.restoreGraphicsState();
    }

    private void paintCard(PDPageContentStream cs, float w, float h, StampContent c, PDImageXObject image)
            throws IOException {
        float line = Math.max(0.5f, Math.min(w, h) * 0.012f);
        cs.setNonStrokingColor(CARD);
        cs.addRect(0, 0, w, h);
        cs.fill();
        cs.setStrokingColor(ACCENT);
        cs.setLineWidth(line);
        cs.addRect(line / 2, line / 2, w - line, h - line);
        cs.stroke();
        float pad = Math.max(1.5f, Math.min(w, h) * 0.07f);
        float x = pad, y = pad, aw = w - 2 * pad, ah = h - 2 * pad;
        if (image != null) {
            float iw = aw * 0.38f;
            drawImage(cs, image, x, y, iw, ah);
            x += iw + pad;
            aw -= iw + pad;
        }
        if (c.badge()) {
            float d = Math.min(Math.min(ah * 0.35f, aw * 0.2f), 18f);
            drawBadge(cs, x + aw - d, y + ah - d, d);
            aw -= d + pad / 2;
        }
        List<Line> lines = new ArrayList<>();
        lines.add(new Line("Digitally signed by", false, ACCENT));
        lines.add(new Line(c.signerName(), true, INK));
        details(c, lines);
        drawLines(cs, lines, x, y, aw, ah);
    }

    private void paintTwoColumns(PDPageContentStream cs, float w, float h, StampContent c, PDImageXObject image)
            throws IOException {
        float pad = Math.max(1f, Math.min(w, h) * 0.05f);
        float half = (w - 3 * pad) / 2;
        if (image != null) {
            drawImage(cs, image, pad, pad, half, h - 2 * pad);
        } else {
            List<Line> name = new ArrayList<>();
            for (String part : splitName(c.signerName())) name.add(new Line(part, false, INK));
            drawLines(cs, name, pad, pad, half, h - 2 * pad);
        }
        float x = 2 * pad + half, aw = half, ah = h - 2 * pad;
        if (c.badge()) {
            float d = Math.min(Math.min(ah * 0.3f, aw * 0.18f), 14f);
            drawBadge(cs, x + aw - d, pad + ah - d, d);
            aw -= d + pad;
        }
        List<Line> lines = new ArrayList<>();
        lines.add(new Line("Digitally signed by " + c.signerName(), true, INK));
        details(c, lines);
        drawLines(cs, lines, x, pad, aw, ah);
    }

    private static void details(StampContent c, List<Line> lines) {
        lines.add(new Line("Date: " + c.date(), false, INK));
        if (c.reason() != null && !c.reason().isEmpty()) lines.add(new Line("Reason: " + c.reason(), false, INK));
        if (c.location() != null && !c.location().isEmpty()) {
            lines.add(new Line("Location: " + c.location(), false, INK));
        }
        for (Map.Entry<String, String> e : c.customFields().entrySet()) {
            lines.add(new Line(e.getKey() + ": " + e.getValue(), false, INK));
        }
    }

    /** A long name goes on two lines, split at the space nearest its middle. */
    private static List<String> splitName(String name) {
        int mid = name.length() / 2, best = -1;
        for (int i = 0; i < name.length(); i++) {
            if (name.charAt(i) == ' ' && (best < 0 || Math.abs(i - mid) < Math.abs(best - mid))) best = i;
        }
        if (best <= 0 || name.length() < 16) return List.of(name);
        return List.of(name.substring(0, best), name.substring(best + 1));
    }

    private record Line(String text, boolean bold, Color color) {}

    /** Lines from the top of the area down, one size for all, as large as fits. */
    private void drawLines(PDPageContentStream cs, List<Line> lines, float x, float y, float w, float h)
            throws IOException {
        if (lines.isEmpty() || w <= 0 || h <= 0) return;
        List<StampFonts.Choice> chosen = new ArrayList<>();
        float size = Math.min(11f, h / (lines.size() * 1.2f));
        for (Line l : lines) {
            StampFonts.Choice ch = fonts.choose(l.text(), l.bold());
            chosen.add(ch);
            float width = ch.font().getStringWidth(ch.text()) / 1000f;
            if (width > 0) size = Math.min(size, w / width);
        }
        size = Math.max(size, 2.5f);
        float leading = size * 1.2f;
        float baseline = y + h - size;
        for (int i = 0; i < lines.size(); i++) {
            StampFonts.Choice ch = chosen.get(i);
            cs.beginText();
            cs.setNonStrokingColor(lines.get(i).color());
            cs.setFont(ch.font(), size);
            cs.newLineAtOffset(x, baseline - i * leading);
            cs.showText(ch.text());
            cs.endText();
        }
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
