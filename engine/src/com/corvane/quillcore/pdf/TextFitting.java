package com.corvane.quillcore.pdf;

import java.awt.Color;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/** Text wrapped into lines at the largest size that fits an area, cut or shared out where it cannot. */
final class TextFitting {
    private final StampFonts fonts;

    TextFitting(StampFonts fonts) {
        this.fonts = fonts;
    }

    /** A rectangle inside the box, origin bottom-left. */
    record Area(float x, float y, float w, float h) {}

    /**
     * One paragraph of the stamp: its text, face, colour and size relative to the others, how many
     * of its glyphs it shows at least (a cut detail still shows its label and a little after), and
     * whether it breaks only at its spaces or after a hyphen, in every script, a word of it broken
     * inside leaving the box too small (the signer's name: a stamp must say who signed).
     */
    record Para(String text, boolean bold, Color color, float scale, int least, boolean unbroken) {
        Para(String text, boolean bold, Color color, float scale, int least) {
            this(text, bold, color, scale, least, false);
        }
    }

    /** A paragraph that is never cut: the date, the signer's name and the label above it. */
    static final int ALL = Integer.MAX_VALUE;

    /** A cluster of shaped text (a letter with its marks, a conjunct), measured at size 1. */
    record Piece(String text, float width, boolean space, boolean wide) {}

    /**
     * A line laid out: its glyphs, size and colour, its top measured down from the area's top, the
     * paragraph it belongs to, where in the paragraph's glyphs it starts and how many of its glyphs
     * are the ellipsis of a cut.
     */
    record Line(List<Piece> pieces, float size, boolean bold, Color color, float top, float ascent, int para,
                int start, int dots) {
        /** Where in the paragraph's glyphs the text it shows ends. */
        int end() {
            return start + pieces.size() - dots;
        }
    }

    /**
     * Lines at one size; {@code complete} when all the text is there, {@code whole} when no word
     * had to be broken to fit a line, {@code kept} when every paragraph shows at least its start
     * at the readable floor or larger (and those to be shown unbroken are); {@code counts} holds
     * each paragraph's number of lines.
     */
    record Fitted(List<Line> lines, float size, boolean complete, boolean whole, boolean kept, int[] counts) {
        int shown() {
            int n = 0;
            for (Line l : lines) n += l.pieces().size();
            return n;
        }
    }

    /**
     * Lines are spaced at least this many times their size, the baseline at least ASCENT of it
     * below the line's top; more where the paragraph's shaped ink (a Thai or Arabic mark stack)
     * reaches further, so that it touches neither the line above nor the one below.
     */
    private static final float LEADING = 1.2f;
    private static final float ASCENT = 0.93f;
    /** The least space between the ink of a line and the line's edge, in em. */
    private static final float CLEAR = 0.04f;
    /** The smallest size text is drawn at, in points of the page, while the box holds a line of it. */
    private static final float FLOOR = 6f;

    /** A paragraph shaped: its clusters, and the ascent and height of its lines, in em. */
    private record Shaped(List<Piece> pieces, float ascent, float leading) {}

    private final Map<Para, Shaped> measured = new java.util.HashMap<>();

    private Shaped shaped(Para p) throws IOException {
        Shaped out = measured.get(p);
        if (out != null) return out;
        String text = StampFonts.clean(p.text());
        Shaping.Measured m = Shaping.measure(text, fonts.faces(text, p.bold()));
        List<Piece> pieces = new ArrayList<>();
        for (int k = 0, start = 0; k < m.ends().length; start = m.ends()[k++]) {
            String t = text.substring(start, m.ends()[k]);
            int cp = t.codePointAt(0);
            pieces.add(new Piece(t, m.widths()[k], t.equals(" "), breaksAround(cp)));
        }
        float ascent = Math.max(ASCENT, m.top() + CLEAR);
        out = new Shaped(pieces, ascent, ascent + Math.max(LEADING - ASCENT, m.bottom() + CLEAR));
        measured.put(p, out);
        return out;
    }

    private List<Piece> pieces(Para p) throws IOException {
        return shaped(p).pieces();
    }

    /** The height of a line of the paragraph at this size of the text. */
    private float lineHeight(Para p, float size) throws IOException {
        return sizeOf(p, size) * shaped(p).leading();
    }

    /**
     * Scripts written without spaces may break between any two characters; not inside the signer's
     * name, which is one word between its spaces in every script.
     */
    private static boolean breaksAround(int cp) {
        Character.UnicodeScript s = Character.UnicodeScript.of(cp);
        return s == Character.UnicodeScript.HAN || s == Character.UnicodeScript.HIRAGANA
            || s == Character.UnicodeScript.KATAKANA || (cp >= 0x3000 && cp <= 0x303f) || (cp >= 0xff00 && cp <= 0xffef);
    }

    /** A name may break after its hyphens, as a double surname does. */
    private static boolean hyphen(Piece p) {
        String t = p.text();
        return t.equals("-") || t.equals("\u2010");
    }

    /**
     * The badge's size beside a first line of this size: a corner at the top right that the first
     * line leaves free. It follows that line, not the box, and no other line goes beside it, so a
     * larger box never leaves the text less room.
     */
    static float badgeSize(float firstLineSize) {
        return Math.min(firstLineSize * LEADING, 18f);
    }

    /** The badge's size beside fitted text. */
    static float badgeSize(Fitted f) {
        return f.lines().isEmpty() ? 0 : badgeSize(f.lines().get(0).size());
    }

    /** The width of a space in the details' face, at size 1. */
    float spaceWidth() throws IOException {
        return pieces(new Para(" ", false, Color.BLACK, 1f, 0)).get(0).width();
    }

    /** The width a line at {@code top} has: the first line leaves the badge's corner free. */
    private static float room(Area a, float badge, float top, float size) {
        return a.w() - (badge > 0 && top < 0.01f ? badge + size * 0.4f : 0);
    }

    /** Text size of a paragraph: smaller ones (the label) stay at the floor too while the box allows it. */
    private static float sizeOf(Para p, float size) {
        return Math.max(size * p.scale(), Math.min(FLOOR, size));
    }

    /**
     * The largest size (at most {@code max}, at least the floor) at which the text fits the area;
     * text too long even at the floor is cut paragraph by paragraph.
     */
    Fitted fit(List<Para> text, Area a, boolean badge, float max) throws IOException {
        if (a == null || a.w() <= 0 || a.h() <= 0) return new Fitted(List.of(), 0, false, false, false, new int[0]);
        float top = 0;
        for (Para p : text) top = Math.max(top, p.scale() * shaped(p).leading());
        float floor = Math.min(FLOOR, a.h() / top);
        for (float size = Math.max(max, floor); ; size = Math.max(floor, size - 0.25f)) {
            float d = badge ? badgeSize(sizeOf(text.get(0), size)) : 0;
            Fitted f = layout(text, a, d, size, a.h(), null);
            if (f.complete() && f.whole()) return f;
            if (size <= floor) return f.complete() ? f : shared(text, a, d, size);
        }
    }

    /**
     * One paragraph at the largest size from {@code max} down to {@code least} at which it shows
     * whole on one line, else on several, no word broken inside; null when none does.
     */
    Fitted fitWhole(Para para, Area a, float max, float least) throws IOException {
        if (a == null || a.w() <= 0 || a.h() <= 0) return null;
        List<Para> text = List.of(para);
        for (int lines : new int[] {1, Integer.MAX_VALUE}) {
            for (float size = max; size >= least - 1e-3f; size -= 0.25f) {
                Fitted f = layout(text, a, 0, size, a.h(), null);
                if (f.complete() && f.whole() && f.counts()[0] <= lines) return f;
            }
        }
        return null;
    }

    /**
     * Every paragraph gets its first line, and the lines left are handed out one at a time to the
     * paragraph with the fewest that needs more (the date first): short details stay whole, long
     * ones are cut.
     */
    private Fitted shared(List<Para> text, Area a, float badge, float size) throws IOException {
        int[] need = layout(text, a, badge, size, Float.MAX_VALUE, null).counts();
        int n = text.size();
        int[] caps = new int[n];
        float used = 0;
        for (int k = 0; k < n; k++) {
            if (need[k] == 0) continue;
            caps[k] = 1;
            used += lineHeight(text.get(k), size);
        }
        while (true) {
            int pick = -1;
            for (int k = 0; k < n; k++) {
                float lh = lineHeight(text.get(k), size);
                if (caps[k] < need[k] && used + lh <= a.h() + 0.01f && (pick < 0 || before(text, caps, k, pick))) {
                    pick = k;
                }
            }
            if (pick < 0) break;
            caps[pick]++;
            used += lineHeight(text.get(pick), size);
        }
        return layout(text, a, badge, size, a.h(), caps);
    }

    /** Who gets the next line: a paragraph that is never cut, else the one with fewer lines. */
    private static boolean before(List<Para> text, int[] caps, int k, int than) {
        boolean whole = text.get(k).least() == ALL, other = text.get(than).least() == ALL;
        return whole != other ? whole : caps[k] < caps[than];
    }

    /**
     * Lines wrapped at one size, down to {@code height}, each paragraph in at most {@code caps} of
     * its lines (null: as many as it needs). Text cut short there ends in an ellipsis.
     */
    private Fitted layout(List<Para> text, Area a, float badge, float size, float height, int[] caps)
            throws IOException {
        List<Line> lines = new ArrayList<>();
        int[] counts = new int[text.size()];
        boolean[] broken = new boolean[text.size()];
        float y = 0;
        boolean complete = true, whole = true, full = false;
        for (int k = 0; k < text.size() && !full; k++) {
            Para p = text.get(k);
            float fs = sizeOf(p, size), lh = lineHeight(p, size), ascent = shaped(p).ascent();
            List<Piece> all = pieces(p);
            int i = 0, n = all.size();
            while (i < n) {
                while (i < n && all.get(i).space()) i++;
                if (i >= n) break;
                full = y + lh > height + 0.01f;
                if (full || (caps != null && counts[k] >= caps[k])) {
                    complete = false;
                    if (!lines.isEmpty()) {
                        Line last = lines.remove(lines.size() - 1);
                        lines.add(ellipsis(last, room(a, badge, last.top(), last.size())));
                    }
                    break;
                }
                float room = room(a, badge, y, fs);
                int start = i, lastBreak = -1;
                float width = 0;
                while (i < n) {
                    Piece c = all.get(i);
                    if (i > start && (c.space() || !p.unbroken() && (c.wide() || all.get(i - 1).wide())
                        || p.unbroken() && hyphen(all.get(i - 1)))) lastBreak = i;
                    if (i > start && !c.space() && width + c.width() * fs > room) break;
                    width += c.width() * fs;
                    i++;
                }
                if (i < n && lastBreak > start) {
                    i = lastBreak;
                } else if (i < n && !all.get(i).space() && (p.unbroken() || !all.get(i).wide() && !all.get(i - 1).wide())
                    && !(p.unbroken() && hyphen(all.get(i - 1)))) {
                    whole = false;
                    broken[k] = true;
                }
                int end = i;
                while (end > start && all.get(end - 1).space()) end--;
                lines.add(new Line(all.subList(start, end), fs, p.bold(), p.color(), y, ascent, k, start, 0));
                counts[k]++;
                y += lh;
            }
        }
        int[] shown = new int[text.size()];
        for (Line l : lines) shown[l.para()] = Math.max(shown[l.para()], l.end());
        boolean kept = size >= FLOOR - 0.01f;
        for (int k = 0; k < text.size(); k++) {
            List<Piece> all = pieces(text.get(k));
            int n = all.size();
            while (n > 0 && all.get(n - 1).space()) n--;
            kept &= shown[k] >= Math.min(text.get(k).least(), n) && !(text.get(k).unbroken() && broken[k]);
        }
        return new Fitted(lines, size, complete, whole, kept, counts);
    }

    /** The line shortened until an ellipsis fits after it. */
    private Line ellipsis(Line line, float room) throws IOException {
        List<Piece> dots = pieces(new Para("\u2026", line.bold(), line.color(), 1f, 0));
        float dw = 0;
        for (Piece d : dots) dw += d.width() * line.size();
        List<Piece> kept = new ArrayList<>(line.pieces());
        float width = 0;
        for (Piece c : kept) width += c.width() * line.size();
        while (!kept.isEmpty() && (width + dw > room || kept.get(kept.size() - 1).space())) {
            width -= kept.remove(kept.size() - 1).width() * line.size();
        }
        kept.addAll(dots);
        return new Line(kept, line.size(), line.bold(), line.color(), line.top(), line.ascent(), line.para(),
            line.start(), dots.size());
    }
}
