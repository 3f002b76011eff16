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
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.graphics.image.PDImageXObject;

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
            List<Block> blocks = new ArrayList<>();
            if (plan.name() != null) blocks.add(plan.name());
            blocks.add(plan.details());
            drawBlocks(cs, blocks, content.badge());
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

    /** A line of a block shaped, where it goes and in what colour and size. */
    private record Shown(Shaping.Drawn drawn, float x, float baseline, float size, Color color) {}

    /** The lines of the blocks shaped, with the document's fonts that hold their glyphs. */
    private void drawBlocks(PDPageContentStream cs, List<Block> blocks, boolean badge) throws IOException {
        List<Shown> shown = new ArrayList<>();
        Map<StampFonts.Face, Set<Integer>> glyphs = new LinkedHashMap<>();
        Map<StampFonts.Face, Set<Integer>> chars = new HashMap<>();
        for (Block block : blocks) {
            Area a = block.area();
            if (a == null) continue;
            for (Line line : block.fitted().lines()) {
                StringBuilder text = new StringBuilder();
                for (Piece p : line.pieces()) text.append(p.text());
                String t = text.toString();
                StampFonts.Face[] faces = fonts.faces(t, line.bold());
                Shaping.Drawn d = Shaping.line(t, faces);
                for (int i = 0; i < t.length(); i += Character.charCount(t.codePointAt(i))) {
                    chars.computeIfAbsent(faces[i], f -> new TreeSet<>()).add(t.codePointAt(i));
                }
                for (Shaping.Shaped r : d.runs()) {
                    Set<Integer> set = glyphs.computeIfAbsent(r.face(), f -> new TreeSet<>());
                    for (int g : r.gids()) if (g < INVISIBLE) set.add(g);
                }
                shown.add(new Shown(d, a.x(), a.y() + a.h() - line.top() - line.size() * line.ascent(), line.size(),
                    line.color()));
            }
        }
        Map<StampFonts.Face, StampFonts.Embedded> embedded = new HashMap<>();
        for (Map.Entry<StampFonts.Face, Set<Integer>> e : glyphs.entrySet()) {
            embedded.put(e.getKey(), fonts.embed(e.getKey(), e.getValue(), chars.getOrDefault(e.getKey(), Set.of())));
        }
        if (badge && blocks.get(blocks.size() - 1).area() != null) {
            Block b = blocks.get(blocks.size() - 1);
            float d = TextFitting.badgeSize(b.fitted());
            drawBadge(cs, b.area().x() + b.area().w() - d, b.area().y() + b.area().h() - d, d);
        }
        for (Shown s : shown) drawLine(cs, s, embedded);
    }

    private static final int INVISIBLE = Shaping.INVISIBLE;

    /**
     * The glyphs of a line where the shaping engine put them, each word in a span whose
     * /ActualText is the text it stands for (glyphs of joined forms, conjuncts and ligatures have
     * no character of their own), so that copying and searching give back what was typed.
     */
    @SuppressWarnings("deprecation")
    private static void drawLine(PDPageContentStream cs, Shown s, Map<StampFonts.Face, StampFonts.Embedded> embedded)
            throws IOException {
        String text = s.drawn().text();
        cs.setNonStrokingColor(s.color());
        cs.beginText();
        StringBuilder ops = new StringBuilder();
        for (int k = 0; k < s.drawn().runs().size(); k++) {
            Shaping.Shaped r = s.drawn().runs().get(k);
            StampFonts.Embedded font = embedded.get(r.face());
            if (font == null) continue;
            cs.setFont(font.font(), s.size());
            float x0 = s.x() + s.drawn().at()[k] * s.size();
            int i = 0, n = r.gids().length;
            // A span for each word and each space between: a cluster's marks may stand left of
            // where it ends, which readers would take for a space inside the word. Readers take
            // a span's text as it stands on the page and turn right-to-left text round, so a
            // right-to-left word is given turned round.
            while (i < n) {
                boolean space = text.charAt(r.clusters()[i]) == ' ';
                int from = r.clusters()[i], to = r.ends()[i], j = i;
                while (j < n && (text.charAt(r.clusters()[j]) == ' ') == space) {
                    from = Math.min(from, r.clusters()[j]);
                    to = Math.max(to, r.ends()[j]);
                    j++;
                }
                String typed = Shaping.actual(text, from, to);
                if (r.run().rtl()) {
                    int[] cps = typed.codePoints().toArray();
                    StringBuilder turned = new StringBuilder();
                    for (int c = cps.length - 1; c >= 0; c--) turned.appendCodePoint(cps[c]);
                    typed = turned.toString();
                }
                ops.setLength(0);
                span(ops, typed);
                for (; i < j; i++) glyph(ops, r, i, font, x0, s);
                ops.append("EMC\n");
                cs.appendRawCommands(ops.toString());
            }
        }
        cs.endText();
    }

    /** The start of a span whose /ActualText is the text, as an inline dictionary. */
    private static void span(StringBuilder ops, String text) {
        ops.append("/Span <</ActualText <FEFF");
        for (char ch : text.toCharArray()) ops.append(hex4(ch));
        ops.append(">>> BDC\n");
    }

    /** One glyph by its id in the document's font, where the shaping engine put it. */
    private static void glyph(StringBuilder ops, Shaping.Shaped r, int i, StampFonts.Embedded font, float x0, Shown s) {
        Integer gid = r.gids()[i] < INVISIBLE ? font.renumbered().get(r.gids()[i]) : null;
        if (gid == null) return;
        ops.append("1 0 0 1 ").append(number(x0 + r.xs()[i] * s.size())).append(' ')
            .append(number(s.baseline() + r.ys()[i] * s.size())).append(" Tm <")
            .append(hex4(gid)).append("> Tj\n");
    }

    /** Four hex digits. */
    private static String hex4(int v) {
        String h = Integer.toHexString(v & 0xFFFF).toUpperCase(java.util.Locale.ROOT);
        return "0000".substring(h.length()) + h;
    }

    /** A coordinate as the content stream writes it. */
    private static String number(float v) {
        long m = Math.round(v * 1000.0);
        String sign = m < 0 ? "-" : "";
        m = Math.abs(m);
        long whole = m / 1000, part = m % 1000;
        if (part == 0) return sign + whole;
        StringBuilder b = new StringBuilder(sign).append(whole).append('.');
        for (long d = 100; d > 0 && part > 0; d /= 10) {
            b.append((char) ('0' + part / d));
            part %= d;
        }
        return b.toString();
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
