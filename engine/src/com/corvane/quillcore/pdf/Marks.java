package com.corvane.quillcore.pdf;

import com.corvane.quillcore.pdf.TextFitting.Piece;
import java.awt.geom.AffineTransform;
import java.awt.geom.Area;
import java.awt.geom.GeneralPath;
import java.awt.geom.PathIterator;
import java.awt.geom.Rectangle2D;
import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.font.PDCIDFontType2;
import org.apache.pdfbox.pdmodel.font.PDFont;
import org.apache.pdfbox.pdmodel.font.PDType0Font;

/**
 * Marks set on their letters. A font places a mark with its positioning table, which the PDF
 * library does not apply; drawn as it comes, a mark stands where the font's maker put it for some
 * letter: Thai tone marks high enough to stack over a vowel, so that without one they float near
 * the line above; accents at the height of small letters, so that they cut into capitals; two
 * Arabic marks on one letter on top of each other. Here each mark rests on the ink of its letter
 * and of the marks before it (or hangs under it), a small gap away, and moves sideways only where
 * it would miss its letter or, over a tall stroke, leave its line.
 */
final class Marks {
    /** The space between a mark and the ink it rests on, in em. */
    private static final float GAP = 0.04f;

    private Marks() {}

    /**
     * For each piece of a line in drawing order (left to right), how far (x, y in em of the line's
     * size) it is moved from where it would stand and the scale it is drawn at; null for one that stays.
     */
    static float[][] offsets(List<Piece> ps) {
        float[][] out = new float[ps.size()][];
        float[] pen = new float[ps.size() + 1];
        for (int i = 0; i < ps.size(); i++) pen[i + 1] = pen[i] + ps.get(i).width();
        Map<StampFonts.Glyph, Area> outlines = new HashMap<>();
        for (int j = 0; j < ps.size(); j++) {
            if (mark(ps.get(j)) || ps.get(j).space() || !SET_APART.contains(script(ps.get(j)))) continue;
            // A right-to-left letter's marks stand before it in drawing order, nearest first.
            boolean rtl = rtl(ps.get(j));
            List<Integer> marks = new ArrayList<>();
            for (int k = rtl ? j - 1 : j + 1; k >= 0 && k < ps.size() && mark(ps.get(k)); k += rtl ? -1 : 1) marks.add(k);
            if (marks.isEmpty()) continue;
            Area base = outline(outlines, ps.get(j), pen[j]);
            if (base == null || base.isEmpty()) continue;
            place(ps, pen, outlines, base, marks, out);
        }
        return out;
    }

    /** Sets the marks (in the order typed) on the base letter's ink, each on those before it. */
    private static void place(List<Piece> ps, float[] pen, Map<StampFonts.Glyph, Area> outlines, Area base,
                              List<Integer> marks, float[][] out) {
        Rectangle2D b = base.getBounds2D();
        List<Rectangle2D> placed = new ArrayList<>();
        for (int k : marks) {
            Area shape = outline(outlines, ps.get(k), pen[k]);
            if (shape == null || shape.isEmpty()) continue;
            Rectangle2D d = shape.getBounds2D();
            boolean above = d.getMinY() > b.getCenterY(), below = d.getMaxY() < b.getCenterY();
            if (!above && !below) continue; // inside its letter (a dagesh, a dot in a bowl): as drawn
            float dx = 0;
            if (d.getCenterX() < b.getMinX() || d.getCenterX() > b.getMaxX()) dx = (float) (b.getCenterX() - d.getCenterX());
            float dy = rest(base, placed, d, dx, above);
            if (above && d.getMaxY() + dy > TextFitting.ASCENT) {
                // Over a tall stroke (Thai ป, ฝ, ฟ): leftwards, where the letter is lower, if that keeps it in its line.
                for (float step = 0.05f; step <= d.getWidth() * 0.6f; step += 0.05f) {
                    float lower = rest(base, placed, d, dx - step, true);
                    if (d.getMaxY() + lower <= TextFitting.ASCENT) {
                        dx -= step;
                        dy = lower;
                        break;
                    }
                }
            }
            out[k] = new float[] {dx, dy, 1};
            placed.add(new Rectangle2D.Double(d.getX() + dx, d.getY() + dy, d.getWidth(), d.getHeight()));
        }
        fitLine(ps, pen, marks, placed, b, out);
    }

    /**
     * Marks stacked higher than the line's top (a Thai tone mark over a vowel) would touch the
     * line above: the stack over the letter is drawn smaller, to end at the line's top.
     */
    private static void fitLine(List<Piece> ps, float[] pen, List<Integer> marks, List<Rectangle2D> placed,
                                Rectangle2D b, float[][] out) {
        double top = 0, floor = b.getMaxY();
        int stacked = 0;
        for (Rectangle2D r : placed) {
            top = Math.max(top, r.getMaxY());
            if (r.getMinY() >= b.getCenterY()) stacked++;
        }
        double gaps = stacked * GAP;
        if (top <= TextFitting.ASCENT || top - gaps <= floor || TextFitting.ASCENT - gaps <= floor) return;
        // the marks shrink, the gaps between them stay
        float k = (float) ((TextFitting.ASCENT - floor - gaps) / (top - floor - gaps));
        int n = 0, under = 0;
        for (int m : marks) {
            if (out[m] == null) continue;
            Rectangle2D r = placed.get(n++);
            if (r.getMinY() < b.getCenterY()) continue; // a mark below stays
            double gapsUnder = ++under * GAP;
            double bottom = floor + gapsUnder + (r.getMinY() - floor - gapsUnder) * k, mid = r.getCenterX();
            Rectangle2D d0 = new Rectangle2D.Double(r.getX() - out[m][0] - pen[m], r.getY() - out[m][1],
                r.getWidth(), r.getHeight());
            out[m] = new float[] {(float) (mid - k * d0.getCenterX() - pen[m]), (float) (bottom - k * d0.getMinY()), k};
        }
    }

    /** How far up or down the mark moves to rest a gap from the ink under (or over) it. */
    private static float rest(Area base, List<Rectangle2D> placed, Rectangle2D d, float dx, boolean above) {
        double x0 = d.getMinX() + dx, x1 = d.getMaxX() + dx;
        Area column = new Area(new Rectangle2D.Double(x0, -1e3, x1 - x0, 2e3));
        column.intersect(base);
        Rectangle2D ink = column.isEmpty() ? base.getBounds2D() : column.getBounds2D();
        double edge = above ? ink.getMaxY() : ink.getMinY();
        for (Rectangle2D r : placed) {
            if (r.getMaxX() <= x0 || r.getMinX() >= x1) continue;
            edge = above ? Math.max(edge, r.getMaxY()) : Math.min(edge, r.getMinY());
        }
        return (float) (above ? edge + GAP - d.getMinY() : edge - GAP - d.getMaxY());
    }

    /**
     * Scripts whose marks stand apart from their letter. Indic vowel signs and viramas join their
     * consonant's stroke where the font draws them: they stay.
     */
    private static final java.util.Set<Character.UnicodeScript> SET_APART = java.util.EnumSet.of(
        Character.UnicodeScript.THAI, Character.UnicodeScript.LAO, Character.UnicodeScript.ARABIC,
        Character.UnicodeScript.HEBREW, Character.UnicodeScript.LATIN, Character.UnicodeScript.GREEK,
        Character.UnicodeScript.CYRILLIC, Character.UnicodeScript.ARMENIAN, Character.UnicodeScript.COMMON);

    private static Character.UnicodeScript script(Piece p) {
        try {
            return Character.UnicodeScript.of(p.glyph().text().codePointAt(0));
        } catch (IllegalArgumentException e) {
            return Character.UnicodeScript.UNKNOWN;
        }
    }

    /** Marks drawn on the letter before them: a mark that takes no room of its own. */
    private static boolean mark(Piece p) {
        String t = p.glyph().text();
        return t.codePointCount(0, t.length()) == 1 && Character.getType(t.codePointAt(0)) == Character.NON_SPACING_MARK;
    }

    private static boolean rtl(Piece p) {
        byte d = Character.getDirectionality(p.glyph().text().codePointAt(0));
        return d == Character.DIRECTIONALITY_RIGHT_TO_LEFT || d == Character.DIRECTIONALITY_RIGHT_TO_LEFT_ARABIC;
    }

    /**
     * Fills the mark's outline with its origin at (x, y), at the text's size and in its colour. A
     * moved mark shows so, not as text: text readers put a glyph moved off its line's baseline
     * in a word or line of its own, and the name would read broken; its text is drawn unmoved and
     * unseen, where copying and searching find it.
     */
    static void draw(PDPageContentStream cs, StampFonts.Glyph g, float x, float y, float size) throws IOException {
        Area a = outline(g);
        if (a == null) return;
        PathIterator it = a.getPathIterator(new AffineTransform(size, 0, 0, size, x, y));
        float[] c = new float[6];
        float cx = 0, cy = 0;
        for (; !it.isDone(); it.next()) {
            switch (it.currentSegment(c)) {
                case PathIterator.SEG_MOVETO -> cs.moveTo(cx = c[0], cy = c[1]);
                case PathIterator.SEG_LINETO -> cs.lineTo(cx = c[0], cy = c[1]);
                case PathIterator.SEG_QUADTO -> {
                    // the quadratic as the cubic of the same curve
                    cs.curveTo(cx + 2 * (c[0] - cx) / 3, cy + 2 * (c[1] - cy) / 3,
                        c[2] + 2 * (c[0] - c[2]) / 3, c[3] + 2 * (c[1] - c[3]) / 3, cx = c[2], cy = c[3]);
                }
                case PathIterator.SEG_CUBICTO -> cs.curveTo(c[0], c[1], c[2], c[3], cx = c[4], cy = c[5]);
                default -> cs.closePath();
            }
        }
        cs.fill();
    }

    /** The glyph's ink in em, its origin at {@code x}; null where the font gives no outline. */
    private static Area outline(Map<StampFonts.Glyph, Area> cache, Piece p, float x) {
        Area a = cache.computeIfAbsent(p.glyph(), Marks::outline);
        return a == null ? null : a.createTransformedArea(AffineTransform.getTranslateInstance(x, 0));
    }

    private static Area outline(StampFonts.Glyph g) {
        PDFont font = g.font();
        if (!(font instanceof PDType0Font t0) || !(t0.getDescendantFont() instanceof PDCIDFontType2 cid)) return null;
        try {
            int code = t0.readCode(new ByteArrayInputStream(font.encode(g.text())));
            GeneralPath path = t0.getPath(code);
            float em = cid.getTrueTypeFont().getUnitsPerEm();
            return new Area(path.createTransformedShape(AffineTransform.getScaleInstance(1 / em, 1 / em)));
        } catch (IOException | IllegalArgumentException e) {
            return null; // drawn as it comes
        }
    }
}
