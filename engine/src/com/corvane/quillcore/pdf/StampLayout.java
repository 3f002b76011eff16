package com.corvane.quillcore.pdf;

import static com.corvane.quillcore.pdf.TextFitting.ALL;

import com.corvane.quillcore.pdf.TextFitting.Area;
import com.corvane.quillcore.pdf.TextFitting.Fitted;
import com.corvane.quillcore.pdf.TextFitting.Para;
import java.awt.Color;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.apache.pdfbox.pdmodel.graphics.image.PDImageXObject;

/**
 * Where a stamp's parts go in its box, in each design (the image, the name in large type, the
 * details), and the one rule that decides whether a box signs: what the check before the PIN
 * asks, what the size named for a box too small meets and what the drawing shows.
 */
final class StampLayout {
    static final Color INK = new Color(0x1f, 0x29, 0x37);
    static final Color ACCENT = new Color(0x0f, 0x76, 0x6e);
    /** The least shorter side, in points, of a signature image in a stamp. */
    private static final float USABLE = 24f;
    /** Above this size a larger image is worth more than larger text. */
    private static final float COMFORTABLE = 9f;
    /** The least size of the name in large type: the details' floor. */
    private static final float NAME_FLOOR = 6f;
    /** The largest size of the details in the "adobe" design. */
    private static final float ADOBE_TEXT = 10f;

    private final TextFitting fitting;

    StampLayout(TextFitting fitting) {
        this.fitting = fitting;
    }

    /**
     * What a box must show for one stamp on one page: the image's least shorter side (24 pt, less
     * for an image too long for that in half the page) and whether every detail shows whole, or
     * only its first line where no box on the page shows it whole (a long detail is cut then).
     */
    record Demand(StampContent content, PDImageXObject image, float least, boolean whole) {}

    Demand demand(StampContent content, PDImageXObject image, float pageWidth, float pageHeight) throws IOException {
        float least = image == null ? 0 : Math.min(USABLE, StampImage.shorter(image, pageWidth / 2, pageHeight / 2));
        Demand strict = new Demand(content, image, least, true);
        return signs(pageWidth, pageHeight, strict) ? strict : new Demand(content, image, least, false);
    }

    /**
     * The rule: a box signs exactly when the layout drawn in it shows the signer's name whole
     * (nowhere broken inside a word), every detail as the demand asks, and the image at least its
     * least size. Each part only gains room as the box grows, so a larger box signs too.
     */
    boolean signs(float w, float h, Demand d) throws IOException {
        return meets(plan(w, h, d), d);
    }

    /**
     * The smallest box (see {@link StampSizeSearch#smallestFit}) within a page of pw × ph points
     * that signs, as its width and height; null when none does.
     */
    int[] smallestSigning(Box box, float pw, float ph, boolean keepSize, Demand d) throws IOException {
        return StampSizeSearch.smallestFit(box.width(), box.height(), pw, ph, keepSize, (w, h) -> signs(w, h, d));
    }

    private static boolean meets(Plan plan, Demand d) {
        return shows(plan.details().fitted(), d) && (plan.name() == null || whole(plan.name().fitted()))
            && imageMeets(plan.image(), d);
    }

    private static boolean shows(Fitted f, Demand d) {
        return d.whole() ? whole(f) : f.kept();
    }

    private static boolean imageMeets(Area placed, Demand d) {
        return d.image() == null || placed != null && Math.min(placed.w(), placed.h()) >= d.least() - 0.01f;
    }

    private static boolean whole(Fitted f) {
        return f.kept() && f.complete() && f.whole();
    }

    /** Text fitted to its area: its lines are drawn from the area's top down. */
    record Block(Area area, Fitted fitted) {}

    /** Where the stamp's parts go: the image as drawn (or none), the large name (or none) and the details. */
    record Plan(Area image, Block name, Block details) {}

    Plan plan(float w, float h, Demand d) throws IOException {
        // The margins follow each side alone, so that a taller box never leaves a narrower line.
        boolean adobe = "adobe".equals(d.content().style());
        float padX = margin(w, adobe), padY = margin(h, adobe);
        Area inner = new Area(padX, padY, w - 2 * padX, h - 2 * padY);
        return adobe ? planTwoColumns(inner, padX, padY, d) : planCard(inner, padX, padY, d);
    }

    private static float margin(float side, boolean adobe) {
        return adobe ? Math.max(1f, Math.min(side * 0.05f, 5f)) : Math.max(1.5f, Math.min(side * 0.06f, 6f));
    }

    private Plan planCard(Area inner, float padX, float padY, Demand d) throws IOException {
        StampContent c = d.content();
        List<Para> text = new ArrayList<>();
        text.add(new Para("Digitally signed by", false, ACCENT, 0.85f, ALL));
        text.add(new Para(c.signerName(), true, INK, 1.2f, ALL, true));
        details(c, text);
        if (d.image() != null) return withImage(inner, padX, padY, 0.4f, text, 11f, d);
        return new Plan(null, null, new Block(inner, fitting.fit(text, inner, c.badge(), 11f)));
    }

    private Plan planTwoColumns(Area inner, float padX, float padY, Demand d) throws IOException {
        StampContent c = d.content();
        List<Para> text = new ArrayList<>();
        text.add(new Para("Digitally signed by " + c.signerName(), true, INK, 1f, ALL, true));
        details(c, text);
        if (d.image() != null) return withImage(inner, padX, padY, 0.45f, text, ADOBE_TEXT, d);
        // The name in large letters beside (or above) the details, kept a space of the details'
        // largest type from them. It shrinks to one line, then breaks only between words or after
        // a hyphen, down to the details' floor; the details are never larger than it. Where it
        // cannot show whole so, it is left out: the details show it.
        Para name = new Para(c.signerName(), false, INK, 1f, 0, true);
        float gap = Math.max(padX, fitting.spaceWidth() * ADOBE_TEXT);
        boolean wide = inner.w() >= 1.5f * inner.h();
        List<Split> candidates = new ArrayList<>();
        for (boolean side : wide ? new boolean[] {true, false} : new boolean[] {false, true}) {
            for (float part : new float[] {0.42f, 0.3f}) {
                candidates.add(side
                    ? new Split(new Area(inner.x(), inner.y(), inner.w() * part, inner.h()),
                        new Area(inner.x() + inner.w() * part + gap, inner.y(), inner.w() * (1 - part) - gap, inner.h()))
                    : new Split(new Area(inner.x(), inner.y() + inner.h() * (1 - part) + padY, inner.w(),
                        inner.h() * part - padY), new Area(inner.x(), inner.y(), inner.w(), inner.h() * (1 - part))));
            }
        }
        Plan first = null;
        for (Split s : candidates) {
            Fitted n = fitting.fitWhole(name, s.image(), 28f, NAME_FLOOR);
            if (n == null) continue;
            Fitted f = fitting.fit(text, s.text(), c.badge(), Math.min(ADOBE_TEXT, n.size()));
            Plan plan = new Plan(null, new Block(s.image(), n), new Block(s.text(), f));
            if (meets(plan, d)) return plan;
            if (first == null && f.kept()) first = plan;
        }
        Plan alone = new Plan(null, null, new Block(inner, fitting.fit(text, inner, c.badge(), ADOBE_TEXT)));
        return meets(alone, d) || first == null ? alone : first;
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

    /** Where the image (or the name) goes and where the text goes. */
    private record Split(Area image, Area text) {}

    /**
     * The image beside the text or above it, whichever lets the text be larger: the image takes
     * the room its shape needs, at most {@code share} of the box's width or height, and shrinks,
     * down to its least size, before the text would be cut. A layout that signs is taken before
     * one that does not.
     */
    private Plan withImage(Area a, float padX, float padY, float share, List<Para> text, float max, Demand d)
            throws IOException {
        PDImageXObject image = d.image();
        float ratio = (float) image.getWidth() / Math.max(1, image.getHeight());
        boolean wide = a.w() >= a.h();
        // The least room the image needs, beside the text and above it.
        float leastW = (ratio >= 1 ? d.least() * ratio : d.least()) + 0.01f;
        float leastH = (ratio >= 1 ? d.least() : d.least() / ratio) + 0.01f;
        Plan best = null;
        boolean bestMeets = false;
        for (float part : new float[] {share, share * 0.6f, share * 0.35f, 0}) {
            if (part < share / 2 && bestMeets) break;
            float iw = part > 0 ? Math.min(a.h() * ratio, a.w() * part) : leastW;
            Split side = new Split(new Area(a.x(), a.y(), iw, a.h()),
                new Area(a.x() + iw + padX, a.y(), a.w() - iw - padX, a.h()));
            float ih = part > 0 ? Math.min(a.w() / ratio, a.h() * part) : leastH;
            Split stacked = new Split(new Area(a.x(), a.y() + a.h() - ih, a.w(), ih),
                new Area(a.x(), a.y(), a.w(), a.h() - ih - padY));
            for (Split s : wide ? List.of(side, stacked) : List.of(stacked, side)) {
                Fitted f = fitting.fit(text, s.text(), d.content().badge(), max);
                Plan plan = new Plan(StampImage.placed(image, s.image()), null, new Block(s.text(), f));
                boolean meets = meets(plan, d);
                if (best == null || meets && !bestMeets || meets == bestMeets && better(f, best.details().fitted())) {
                    best = plan;
                    bestMeets = meets;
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
}
