package com.corvane.quillcore.pdf;

import java.awt.Color;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.font.PDFont;
import org.apache.pdfbox.pdmodel.graphics.image.PDImageXObject;

/**
 * Draws a stamp into a box of width × height points whose origin is its bottom-left corner.
 * Two designs: "corvane" (framed card, details under the signer's name) and "adobe" (name or
 * image beside the details, or above them in a tall box); nothing is drawn outside the box.
 * Lines wrap, at the largest size that fits and never below a readable floor. The signer's name
 * is always shown whole (broken only between words or after a hyphen, in large type too) and every
 * other detail keeps at least its first line: a long one is cut with an ellipsis before another is
 * left out, and a box too small even for that is refused before anything is signed
 * ({@link #checkFits}), naming a size at which every detail shows whole and the image is usable.
 */
public final class StampPainter implements AutoCloseable {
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
            throw new ImageUnreadable();
        }
    }

    public static final class ImageUnreadable extends IOException {
        private static final long serialVersionUID = 1L;

        ImageUnreadable() {
            super("The signature image is not a PNG, JPEG, GIF or BMP image");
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
            Plan plan = plan(w, h, content, image);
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
            if (!plan(box.width(), box.height(), content, image).details().fitted().kept()) {
                Size page = pageSize.apply(box.pageIndex());
                // An image too long for that in half the page keeps what half the page gives it.
                float least = image == null ? 0 : Math.min(USABLE, shorter(image, page.width() / 2, page.height() / 2));
                Fits test = (w, h) -> showsAll(plan(w, h, content, image), image, least);
                throw new BoxTooSmall(box, smallestFit(box, page, keepSize, test));
            }
        }
    }

    /**
     * Nothing cut and no word broken, at the readable size: the name in large letters too; and the
     * image (if any) at least {@code least} points on its shorter side.
     */
    private static boolean showsAll(Plan plan, PDImageXObject image, float least) {
        return whole(plan.details()) && (plan.name() == null || whole(plan.name()))
            && (image == null || plan.image() != null
                && shorter(image, plan.image().w(), plan.image().h()) >= least - 0.01f);
    }

    /** An image's shorter side in points, drawn as large as fits w × h. */
    private static float shorter(PDImageXObject image, float w, float h) {
        float scale = Math.min(w / image.getWidth(), h / image.getHeight());
        return Math.min(image.getWidth(), image.getHeight()) * scale;
    }

    private static boolean whole(Block block) {
        Fitted f = block.fitted();
        return f.kept() && f.complete() && f.whole();
    }

    /** Whether every detail shows whole in a box of w × h points. */
    private interface Fits {
        boolean test(int w, int h) throws IOException;
    }

    /**
     * The smallest box by area, in whole points within the page, that shows every detail: the box
     * made taller, wider or both, then made as narrow and as low as it can be, so that one point
     * less on either side no longer does (or, with {@code keepSize}, is less than the box's).
     * Null when no box on the page shows them all.
     */
    private static Size smallestFit(Box box, Size page, boolean keepSize, Fits fits) throws IOException {
        int pw = whole(page.width()), ph = whole(page.height());
        if (pw < 1 || ph < 1) return null;
        int w = Math.max(1, Math.min(up(box.width()), pw)), h = Math.max(1, Math.min(up(box.height()), ph));
        int[] best = null;
        // Each width from the box's to the page's, in steps that grow with it, at the least height
        // that holds the details: the box made taller, and made wider and taller.
        int last = ph;
        for (int x = w; x <= pw; x = x == pw ? pw + 1 : Math.min(pw, x + Math.max(1, x / 25))) {
            if (best != null && (long) x * h >= (long) best[0] * best[1]) break;
            int y = lowest(x, h, ph, last, fits);
            if (y < 0) continue;
            last = y;
            if (best == null || (long) x * y < (long) best[0] * best[1]) best = new int[] {x, y};
        }
        // Wider at the box's height: the least width, searched as the height is above.
        int x = lowest(h, w, pw, pw, (height, width) -> fits.test(width, height));
        if (x >= 0 && (best == null || (long) x * h < (long) best[0] * best[1])) best = new int[] {x, h};
        if (best == null) return null;
        int leastW = keepSize ? w : 1, leastH = keepSize ? h : 1;
        int fw = best[0], fh = best[1];
        for (boolean changed = true; changed; ) {
            int bh = fh, bw = boundary(leastW, fw, v -> fits.test(v, bh));
            int nh = boundary(leastH, fh, v -> fits.test(bw, v));
            changed = bw != fw || nh != fh;
            fw = bw;
            fh = nh;
        }
        return new Size(fw, fh);
    }

    private interface Side {
        boolean fits(int v) throws IOException;
    }

    /**
     * The least whole height from {@code from} to {@code limit} at which width {@code x} fits,
     * searched from {@code guess} (the height that fitted a narrower width); -1 when none does.
     */
    private static int lowest(int x, int from, int limit, int guess, Fits fits) throws IOException {
        int lo = from - 1, hi;
        if (guess > lo && guess <= limit && fits.test(x, guess)) {
            hi = guess;
        } else {
            lo = Math.max(lo, Math.min(guess, limit));
            hi = -1;
            for (int step = 1; lo < limit; step *= 2) {
                int y = Math.min(lo + step, limit);
                if (fits.test(x, y)) {
                    hi = y;
                    break;
                }
                lo = y;
            }
            if (hi < 0) return -1;
        }
        return boundary(lo + 1, hi, v -> fits.test(x, v));
    }

    /**
     * A value from {@code least} to {@code fitting} (which fits) that fits where the value one less
     * does not, or is less than {@code least}: halving between the two, each value at an end seen
     * to be so, whether or not what fits grows steadily with the size.
     */
    private static int boundary(int least, int fitting, Side side) throws IOException {
        int lo = least - 1, hi = fitting;
        while (hi - lo > 1) {
            int mid = lo + (hi - lo) / 2;
            if (side.fits(mid)) hi = mid;
            else lo = mid;
        }
        return hi;
    }

    /** Whole points: a size a hair past a whole number counts as that number. */
    private static int whole(float points) {
        return (int) Math.floor(points + 1e-3);
    }

    private static int up(float points) {
        return (int) Math.ceil(points - 1e-3);
    }

    /** Refuses, naming them and their detail, characters that no installed font can draw. */
    public void checkText(StampContent c) throws IOException {
        if (c.signerName() != null) {
            List<Integer> cps = new ArrayList<>(fonts.missing(c.signerName(), true));
            for (int cp : fonts.missing(c.signerName(), false)) if (!cps.contains(cp)) cps.add(cp);
            if (!cps.isEmpty()) throw new MissingGlyphs("the signer's name", cps);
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

    /** Text fitted to its area: its lines are drawn from the area's top down. */
    private record Block(Area area, Fitted fitted) {}

    /** Where the stamp's parts go: the image (or none), the large name (or none) and the details. */
    private record Plan(Area image, Block name, Block details) {}

    private Plan plan(float w, float h, StampContent c, PDImageXObject image) throws IOException {
        return "adobe".equals(c.style()) ? planTwoColumns(w, h, c, image) : planCard(w, h, c, image);
    }

    private void drawCard(PDPageContentStream cs, float w, float h) throws IOException {
        float line = Math.max(0.5f, Math.min(w, h) * 0.012f);
        cs.setNonStrokingColor(CARD);
        cs.addRect(0, 0, w, h);
        cs.fill();
        cs.setStrokingColor(ACCENT);
        cs.setLineWidth(line);
        cs.addRect(line / 2, line / 2, w - line, h - line);
        cs.stroke();
    }

    private Plan planCard(float w, float h, StampContent c, PDImageXObject image) throws IOException {
        float pad = Math.max(1.5f, Math.min(Math.min(w, h) * 0.06f, 6f));
        List<Para> text = new ArrayList<>();
        text.add(new Para("Digitally signed by", false, ACCENT, 0.85f, ALL));
        text.add(new Para(c.signerName(), true, INK, 1.2f, ALL, true));
        details(c, text);
        Area inner = new Area(pad, pad, w - 2 * pad, h - 2 * pad);
        Split split = image == null ? new Split(null, inner) : split(image, inner, pad, 0.4f, text, c.badge(), 11f);
        return new Plan(split.image(), null, new Block(split.text(), fit(text, split.text(), c.badge(), 11f)));
    }

    private Plan planTwoColumns(float w, float h, StampContent c, PDImageXObject image) throws IOException {
        float pad = Math.max(1f, Math.min(Math.min(w, h) * 0.05f, 5f));
        List<Para> text = new ArrayList<>();
        text.add(new Para("Digitally signed by " + c.signerName(), true, INK, 1f, ALL, true));
        details(c, text);
        Area inner = new Area(pad, pad, w - 2 * pad, h - 2 * pad);
        if (image != null) {
            Split split = split(image, inner, pad, 0.45f, text, c.badge(), 10f);
            return new Plan(split.image(), null, new Block(split.text(), fit(text, split.text(), c.badge(), 10f)));
        }
        // The name in large letters beside (or above) the details. A long text takes room from
        // the name, which shrinks down to the details' size and breaks only between words or after
        // a hyphen; a name that cannot show whole so (it shows in the details too) is left out, as
        // it is before a detail would be.
        List<Para> name = List.of(new Para(c.signerName(), false, INK, 1f, 0, true));
        Split split = null;
        Fitted best = null, bestName = null;
        for (float part : new float[] {0.42f, 0.3f}) {
            Split candidate = w >= 1.5f * h
                ? new Split(new Area(inner.x(), inner.y(), inner.w() * part, inner.h()),
                    new Area(inner.x() + inner.w() * part + pad, inner.y(), inner.w() * (1 - part) - pad, inner.h()))
                : new Split(new Area(inner.x(), inner.y() + inner.h() * (1 - part) + pad, inner.w(),
                    inner.h() * part - pad), new Area(inner.x(), inner.y(), inner.w(), inner.h() * (1 - part)));
            Fitted f = fit(text, candidate.text(), c.badge(), 10f);
            Fitted n = fitWhole(name, candidate.image(), 28f, f.size());
            if (n == null) continue;
            if (best == null || (!(best.complete() && best.whole()) && better(f, best))) {
                split = candidate;
                best = f;
                bestName = n;
            }
        }
        if (best == null || !best.kept()) {
            Fitted alone = fit(text, inner, c.badge(), 10f);
            if (best == null || alone.kept()) return new Plan(null, null, new Block(inner, alone));
        }
        return new Plan(null, new Block(split.image(), bestName), new Block(split.text(), best));
    }

    private static void details(StampContent c, List<Para> lines) {
        // The zone stays on the line of the time it belongs to.
        int zone = c.date().lastIndexOf(' ');
        String date = zone < 0 ? c.date() : c.date().substring(0, zone) + '\u00a0' + c.date().substring(zone + 1);
        lines.add(new Para("Date: " + date, false, INK, 1f, ALL));
        if (c.reason() != null && !c.reason().isEmpty()) {
            lines.add(new Para("Reason: " + c.reason(), false, INK, 1f, "Reason: ".length() + 3));
        }
        if (c.location() != null && !c.location().isEmpty()) {
            lines.add(new Para("Location: " + c.location(), false, INK, 1f, "Location: ".length() + 3));
        }
        for (Map.Entry<String, String> e : c.customFields().entrySet()) {
            // A long label may be cut too, as long as the line shows that much of it.
            int label = e.getKey().codePointCount(0, e.getKey().length()) + 2;
            lines.add(new Para(e.getKey() + ": " + e.getValue(), false, INK, 1f, Math.min(label + 3, 16)));
        }
    }

    /** A rectangle inside the box, origin bottom-left. */
    private record Area(float x, float y, float w, float h) {}

    /** Where the image (or the name) goes and where the text goes. */
    private record Split(Area image, Area text) {}

    /**
     * The image beside the text or above it, whichever lets the text be larger: the image takes
     * the room its shape needs, at most {@code share} of the box's width or height.
     */
    private Split split(PDImageXObject image, Area a, float pad, float share, List<Para> text, boolean badge,
                        float max) throws IOException {
        float ratio = (float) image.getWidth() / Math.max(1, image.getHeight());
        boolean wide = a.w() >= a.h();
        Split best = null;
        Fitted bestText = null;
        // A long text may take room from the image: the image shrinks before the text is cut, and
        // shrinks further before a detail would be left out.
        for (float part : new float[] {share, share * 0.6f, share * 0.35f}) {
            if (part < share / 2 && bestText.kept()) break;
            float iw = Math.min(a.h() * ratio, a.w() * part);
            Split side = new Split(new Area(a.x(), a.y(), iw, a.h()),
                new Area(a.x() + iw + pad, a.y(), a.w() - iw - pad, a.h()));
            float ih = Math.min(a.w() / ratio, a.h() * part);
            Split stacked = new Split(new Area(a.x(), a.y() + a.h() - ih, a.w(), ih),
                new Area(a.x(), a.y(), a.w(), a.h() - ih - pad));
            for (Split candidate : wide ? List.of(side, stacked) : List.of(stacked, side)) {
                Fitted f = fit(text, candidate.text(), badge, max);
                if (bestText == null || better(f, bestText)) {
                    best = candidate;
                    bestText = f;
                }
            }
        }
        return best;
    }

    /**
     * Every detail shown before any is left out; then whole text before cut text (else the one
     * showing more), unbroken words before broken ones, then the clearly larger size while the
     * size is still short of comfortable reading.
     */
    private static boolean better(Fitted f, Fitted than) {
        if (f.kept() != than.kept()) return f.kept();
        if (f.complete() != than.complete()) return f.complete();
        if (!f.complete() && f.shown() != than.shown()) return f.shown() > than.shown();
        if (f.whole() != than.whole()) return f.whole();
        return Math.min(f.size(), COMFORTABLE) > Math.min(than.size(), COMFORTABLE) + 0.5f;
    }

    /**
     * One paragraph of the stamp: its text, face, colour and size relative to the others, how many
     * of its glyphs it shows at least (a cut detail still shows its label and a little after), and
     * whether a word of it broken inside leaves the box too small (the signer's name: a stamp must
     * say who signed).
     */
    private record Para(String text, boolean bold, Color color, float scale, int least, boolean unbroken) {
        Para(String text, boolean bold, Color color, float scale, int least) {
            this(text, bold, color, scale, least, false);
        }
    }

    /** A paragraph that is never cut: the date, the signer's name and the label above it. */
    private static final int ALL = Integer.MAX_VALUE;

    /** A glyph measured at size 1. */
    private record Piece(StampFonts.Glyph glyph, float width, boolean space, boolean wide) {}

    /**
     * A line laid out: its glyphs, size and colour, its top measured down from the area's top, the
     * paragraph it belongs to, where in the paragraph's glyphs it starts and how many of its glyphs
     * are the ellipsis of a cut.
     */
    private record Line(List<Piece> pieces, float size, boolean bold, Color color, float top, int para, int start,
                        int dots) {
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
    private record Fitted(List<Line> lines, float size, boolean complete, boolean whole, boolean kept, int[] counts) {
        int shown() {
            int n = 0;
            for (Line l : lines) n += l.pieces().size();
            return n;
        }
    }

    /** Lines are spaced at this many times their size; the baseline sits at ASCENT of it. */
    private static final float LEADING = 1.2f;
    private static final float ASCENT = 0.93f;
    /** The smallest size text is drawn at, in points of the page, while the box holds a line of it. */
    private static final float FLOOR = 6f;
    /** The least shorter side, in points, of an image at a size the engine names. */
    private static final float USABLE = 24f;
    /** Above this size a larger image is worth more than larger text. */
    private static final float COMFORTABLE = 9f;

    private final Map<Para, List<Piece>> measured = new java.util.HashMap<>();

    private List<Piece> pieces(Para p) throws IOException {
        List<Piece> out = measured.get(p);
        if (out != null) return out;
        out = new ArrayList<>();
        for (StampFonts.Glyph g : fonts.glyphs(Shaping.shape(p.text()), p.bold())) {
            int cp = g.text().codePointAt(0);
            out.add(new Piece(g, g.font().getStringWidth(g.text()) / 1000f, cp == ' ', breaksAround(cp)));
        }
        measured.put(p, out);
        return out;
    }

    /** Scripts written without spaces may break between any two characters. */
    private static boolean breaksAround(int cp) {
        Character.UnicodeScript s = Character.UnicodeScript.of(cp);
        return s == Character.UnicodeScript.HAN || s == Character.UnicodeScript.HIRAGANA
            || s == Character.UnicodeScript.KATAKANA || (cp >= 0x3000 && cp <= 0x303f) || (cp >= 0xff00 && cp <= 0xffef);
    }

    /** A name may break after its hyphens, as a double surname does. */
    private static boolean hyphen(Piece p) {
        String t = p.glyph().text();
        return t.equals("-") || t.equals("\u2010");
    }

    /** The badge's size in a text area: a corner at its top right that lines beside it leave free. */
    private static float badgeSize(Area a) {
        return Math.min(Math.min(a.h() * 0.35f, a.w() * 0.2f), 18f);
    }

    /** The width a line at {@code top} has: lines beside the badge leave its corner free. */
    private static float room(Area a, float badge, float top, float size) {
        return a.w() - (badge > 0 && top < badge + size * 0.2f ? badge + size * 0.4f : 0);
    }

    /** Text size of a paragraph: smaller ones (the label) stay at the floor too while the box allows it. */
    private static float sizeOf(Para p, float size) {
        return Math.max(size * p.scale(), Math.min(FLOOR, size));
    }

    /**
     * The largest size (at most {@code max}, at least the floor) at which the text fits the area;
     * text too long even at the floor is cut paragraph by paragraph.
     */
    private Fitted fit(List<Para> text, Area a, boolean badge, float max) throws IOException {
        if (a == null || a.w() <= 0 || a.h() <= 0) return new Fitted(List.of(), 0, false, false, false, new int[0]);
        float top = 0;
        for (Para p : text) top = Math.max(top, p.scale());
        float floor = Math.min(FLOOR, a.h() / (LEADING * top));
        float d = badge ? badgeSize(a) : 0;
        for (float size = Math.max(max, floor); ; size = Math.max(floor, size - 0.25f)) {
            Fitted f = layout(text, a, d, size, a.h(), null);
            if (f.complete() && f.whole()) return f;
            if (size <= floor) return f.complete() ? f : shared(text, a, d, size);
        }
    }

    /**
     * The text at the largest size from {@code max} down to {@code least} at which it shows whole,
     * no word broken inside; null when none does.
     */
    private Fitted fitWhole(List<Para> text, Area a, float max, float least) throws IOException {
        if (a == null || a.w() <= 0 || a.h() <= 0) return null;
        for (float size = max; size >= least - 1e-3f; size -= 0.25f) {
            Fitted f = layout(text, a, 0, size, a.h(), null);
            if (f.complete() && f.whole()) return f;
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
            used += sizeOf(text.get(k), size) * LEADING;
        }
        while (true) {
            int pick = -1;
            for (int k = 0; k < n; k++) {
                float lh = sizeOf(text.get(k), size) * LEADING;
                if (caps[k] < need[k] && used + lh <= a.h() + 0.01f && (pick < 0 || before(text, caps, k, pick))) {
                    pick = k;
                }
            }
            if (pick < 0) break;
            caps[pick]++;
            used += sizeOf(text.get(pick), size) * LEADING;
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
            float fs = sizeOf(p, size), lh = fs * LEADING;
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
                    if (i > start && (c.space() || c.wide() || all.get(i - 1).wide()
                        || p.unbroken() && hyphen(all.get(i - 1)))) lastBreak = i;
                    if (i > start && !c.space() && width + c.width() * fs > room) break;
                    width += c.width() * fs;
                    i++;
                }
                if (i < n && lastBreak > start) {
                    i = lastBreak;
                } else if (i < n && !all.get(i).space() && !all.get(i).wide() && !all.get(i - 1).wide()
                    && !(p.unbroken() && hyphen(all.get(i - 1)))) {
                    whole = false;
                    broken[k] = true;
                }
                int end = i;
                while (end > start && all.get(end - 1).space()) end--;
                lines.add(new Line(all.subList(start, end), fs, p.bold(), p.color(), y, k, start, 0));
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
        return new Line(kept, line.size(), line.bold(), line.color(), line.top(), line.para(), line.start(), dots.size());
    }

    /** The text fitted to its area, lines from its top down, each run of one font drawn at once. */
    private static void drawText(PDPageContentStream cs, Block block, boolean badge) throws IOException {
        Area a = block.area();
        if (a == null) return;
        Fitted f = block.fitted();
        if (badge) {
            float d = badgeSize(a);
            drawBadge(cs, a.x() + a.w() - d, a.y() + a.h() - d, d);
        }
        for (Line line : f.lines()) {
            float x = a.x(), baseline = a.y() + a.h() - line.top() - line.size() * ASCENT;
            cs.setNonStrokingColor(line.color());
            List<Piece> ps = Shaping.visual(line.pieces(), line.pieces().stream().map(q -> q.glyph().text()).toList(),
                StampPainter::mirrored);
            List<String> texts = ps.stream().map(q -> q.glyph().text()).toList();
            int i = 0;
            while (i < ps.size()) {
                // Glyphs that stand for other text (a joined form, a vowel sign drawn first) say
                // what was typed, so that copying and searching give it back.
                int span = Shaping.standsFor(texts, i);
                if (span > 0) {
                    beginActualText(cs, Shaping.unshape(String.join("", texts.subList(i, i + span))));
                    x = drawRun(cs, ps.subList(i, i + span), x, baseline, line.size());
                    cs.endMarkedContent();
                    i += span;
                    continue;
                }
                int end = i + 1;
                while (end < ps.size() && Shaping.standsFor(texts, end) == 0) end++;
                x = drawRun(cs, ps.subList(i, end), x, baseline, line.size());
                i = end;
            }
        }
    }

    /** The glyphs from x on the baseline, each run of one font drawn at once; where they end. */
    private static float drawRun(PDPageContentStream cs, List<Piece> ps, float x, float baseline, float size)
            throws IOException {
        int i = 0;
        while (i < ps.size()) {
            PDFont font = ps.get(i).glyph().font();
            StringBuilder run = new StringBuilder();
            float width = 0;
            for (; i < ps.size() && ps.get(i).glyph().font() == font; i++) {
                run.append(ps.get(i).glyph().text());
                width += ps.get(i).width() * size;
            }
            cs.beginText();
            cs.setFont(font, size);
            cs.newLineAtOffset(x, baseline);
            cs.showText(run.toString());
            cs.endText();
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
