package com.corvane.quillcore.pdf;

import com.corvane.quillcore.pdf.StampFonts.Face;
import java.awt.Font;
import java.awt.font.FontRenderContext;
import java.awt.font.GlyphVector;
import java.io.IOException;
import java.text.Bidi;
import java.text.Normalizer;
import java.util.ArrayList;
import java.util.List;

/**
 * Text as HarfBuzz shapes it, through the runtime's own font layout: joined Arabic letters,
 * ligatures, Thai tailless letters, Indic conjuncts and reordering, marks on their letters and on
 * each other, all as the font's own tables say. The order of runs in a line is ours: lines read
 * left to right, as their labels do, with runs of right-to-left text in them.
 */
final class Shaping {
    /** The size text is shaped at: glyph space, 1000 to the em, unhinted. */
    static final float UNITS = 1000f;
    private static final FontRenderContext FRC = new FontRenderContext(null, true, true);

    private Shaping() {}

    /** A piece of text that one font shapes in one direction: its chars [start, limit) of the text. */
    record Run(Face face, int start, int limit, boolean rtl) {}

    /**
     * A text's measure for breaking it into lines: its clusters (the characters a break may fall
     * between), each as its end in the text and its width in em, and how far its ink reaches above
     * and below the baseline, in em.
     */
    record Measured(int[] ends, float[] widths, float top, float bottom) {}

    /**
     * A run shaped: glyph ids, their places in em from the run's start (y up), and each one's
     * cluster as the start and end of its text; the run it shapes.
     */
    record Shaped(Face face, int[] gids, float[] xs, float[] ys, int[] clusters, int[] ends, float width, Run run) {}

    /** A line shaped for drawing: its runs from left to right, each with its place in em on the line. */
    record Drawn(String text, List<Shaped> runs, float[] at) {}

    /** Whether a character goes with the one before it: a mark, a joiner, a selector, the low half of a pair. */
    static boolean extending(String text, int i) {
        char ch = text.charAt(i);
        if (Character.isLowSurrogate(ch)) return true;
        int t = Character.getType(text.codePointAt(i));
        return t == Character.NON_SPACING_MARK || t == Character.COMBINING_SPACING_MARK
            || t == Character.ENCLOSING_MARK || t == Character.FORMAT
            || (ch >= 0xFE00 && ch <= 0xFE0F);
    }

    /**
     * The runs of the text in its logical order: each level of the bidirectional algorithm (the
     * line's own direction left to right) cut where the font changes.
     */
    static List<Run> runs(String text, Face[] faces) {
        List<Run> out = new ArrayList<>();
        Bidi bidi = Bidi.requiresBidi(text.toCharArray(), 0, text.length())
            ? new Bidi(text, Bidi.DIRECTION_LEFT_TO_RIGHT) : null;
        int start = 0;
        for (int i = 1; i <= text.length(); i++) {
            if (i < text.length() && faces[i] == faces[start] && level(bidi, i) == level(bidi, start)) continue;
            out.add(new Run(faces[start], start, i, level(bidi, start) % 2 == 1));
            start = i;
        }
        return out;
    }

    private static int level(Bidi bidi, int i) {
        return bidi == null ? 0 : bidi.getLevelAt(i);
    }

    private static GlyphVector layout(Run r, char[] text) {
        Font font = r.face().awt();
        return font.layoutGlyphVector(FRC, text, r.start(), r.limit(),
            r.rtl() ? Font.LAYOUT_RIGHT_TO_LEFT : Font.LAYOUT_LEFT_TO_RIGHT);
    }

    /**
     * Each glyph's advance (visual order) as the shaping engine set it: the distance from it to
     * the next glyph that advances. A mark advances nothing; where it stands is the font's offset.
     */
    private static float[] advances(GlyphVector gv, float[] pos, Face face) throws IOException {
        int n = gv.getNumGlyphs();
        float[] adv = new float[n];
        int last = -1;
        for (int i = 0; i < n; i++) {
            int gid = gv.getGlyphCode(i);
            if (gid >= INVISIBLE || face.ttf().getAdvanceWidth(gid) == 0) continue;
            if (last >= 0) adv[last] = pos[2 * i] - pos[2 * last];
            last = i;
        }
        if (last >= 0) adv[last] = pos[2 * n] - pos[2 * last];
        return adv;
    }

    /** Glyph codes the runtime gives for what shows nothing. */
    static final int INVISIBLE = 0xFFFE;

    /** The text measured: see {@link Measured}. */
    static Measured measure(String text, Face[] faces) throws IOException {
        char[] chars = text.toCharArray();
        float[] width = new float[chars.length];
        boolean[] starts = new boolean[chars.length + 1];
        float top = 0, bottom = 0;
        for (Run r : runs(text, faces)) {
            GlyphVector gv = layout(r, chars);
            int n = gv.getNumGlyphs();
            float[] pos = gv.getGlyphPositions(0, n + 1, null);
            float[] adv = advances(gv, pos, r.face());
            float upem = r.face().ttf().getUnitsPerEm();
            org.apache.fontbox.ttf.GlyphTable glyf = r.face().ttf().getGlyph();
            starts[r.start()] = true;
            for (int i = 0; i < n; i++) {
                int ci = gv.getGlyphCharIndex(i) + r.start();
                if (ci >= r.start() && ci < r.limit()) {
                    starts[ci] = true;
                    width[ci] += adv[i] / UNITS;
                }
                // The glyph's ink where it stands: its outline's box in the font, moved as placed.
                int gid = gv.getGlyphCode(i);
                org.apache.fontbox.ttf.GlyphData g = gid < INVISIBLE && glyf != null ? glyf.getGlyph(gid) : null;
                if (g == null || g.getNumberOfContours() == 0) continue;
                float y = -pos[2 * i + 1] / UNITS;
                top = Math.max(top, y + g.getYMaximum() / upem);
                bottom = Math.max(bottom, -(y + g.getYMinimum() / upem));
            }
        }
        // Clusters begin where a glyph's text begins, never at a mark: a letter keeps its marks.
        List<Integer> ends = new ArrayList<>();
        List<Float> widths = new ArrayList<>();
        float w = 0;
        for (int i = 0; i < chars.length; i++) {
            if (i > 0 && starts[i] && !extending(text, i)) {
                ends.add(i);
                widths.add(w);
                w = 0;
            }
            w += width[i];
        }
        if (chars.length > 0) {
            ends.add(chars.length);
            widths.add(w);
        }
        int[] e = new int[ends.size()];
        float[] ws = new float[ends.size()];
        for (int k = 0; k < e.length; k++) {
            e[k] = ends.get(k);
            ws[k] = widths.get(k);
        }
        return new Measured(e, ws, top, bottom);
    }

    /** A line shaped for drawing, its runs in the order they stand from left to right. */
    static Drawn line(String text, Face[] faces) {
        char[] chars = text.toCharArray();
        List<Run> logical = runs(text, faces);
        Object[] order = logical.toArray();
        byte[] levels = new byte[order.length];
        Bidi bidi = Bidi.requiresBidi(chars, 0, chars.length) ? new Bidi(text, Bidi.DIRECTION_LEFT_TO_RIGHT) : null;
        for (int k = 0; k < order.length; k++) levels[k] = (byte) level(bidi, logical.get(k).start());
        Bidi.reorderVisually(levels, 0, order, 0, order.length);
        List<Shaped> runs = new ArrayList<>();
        float[] at = new float[order.length];
        float x = 0;
        for (int k = 0; k < order.length; k++) {
            Run r = (Run) order[k];
            GlyphVector gv = layout(r, chars);
            int n = gv.getNumGlyphs();
            float[] pos = gv.getGlyphPositions(0, n + 1, null);
            int[] gids = new int[n], clusters = new int[n], ends = new int[n];
            float[] xs = new float[n], ys = new float[n];
            // The clusters of the run as measure() cuts them: a letter with its marks.
            boolean[] starts = new boolean[r.limit() - r.start() + 1];
            starts[0] = true;
            starts[starts.length - 1] = true;
            for (int i = 0; i < n; i++) {
                int ci = gv.getGlyphCharIndex(i);
                if (ci >= 0 && ci < r.limit() - r.start() && !extending(text, ci + r.start())) starts[ci] = true;
            }
            for (int i = 0; i < n; i++) {
                int ci = Math.max(0, Math.min(gv.getGlyphCharIndex(i), r.limit() - r.start() - 1));
                int s = ci, e = ci + 1;
                while (s > 0 && !starts[s]) s--;
                while (!starts[e]) e++;
                gids[i] = gv.getGlyphCode(i);
                xs[i] = pos[2 * i] / UNITS;
                ys[i] = -pos[2 * i + 1] / UNITS;
                clusters[i] = s + r.start();
                ends[i] = e + r.start();
            }
            float width = pos[2 * n] / UNITS;
            runs.add(new Shaped(r.face(), gids, xs, ys, clusters, ends, width, r));
            at[k] = x;
            x += width;
        }
        return new Drawn(text, runs, at);
    }

    /** The width of a shaped line, in em. */
    static float width(Drawn d) {
        float w = 0;
        for (Shaped s : d.runs()) w += s.width();
        return w;
    }

    /** The text a cluster's glyphs stand for, as typed (composed as it is searched for). */
    static String actual(String text, int start, int end) {
        return Normalizer.normalize(text.substring(start, end), Normalizer.Form.NFC);
    }

    /** The runtime's font layout made ready ahead of the first stamp. */
    static void warmUp(Face face) throws IOException {
        String s = "Ag";
        Face[] faces = {face, face};
        measure(s, faces);
    }
}
