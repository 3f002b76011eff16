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
 * details), and the smallest box that shows every detail whole.
 */
final class StampLayout {
    static final Color INK = new Color(0x1f, 0x29, 0x37);
    static final Color ACCENT = new Color(0x0f, 0x76, 0x6e);
    /** The least shorter side, in points, of an image at a size the engine names. */
    private static final float USABLE = 24f;
    /** Above this size a larger image is worth more than larger text. */
    private static final float COMFORTABLE = 9f;

    private final TextFitting fitting;

    StampLayout(TextFitting fitting) {
        this.fitting = fitting;
    }

    /** Whether every detail keeps its line and the name shows whole in a box of w × h points. */
    boolean fits(float w, float h, StampContent content, PDImageXObject image) throws IOException {
        return plan(w, h, content, image).details().fitted().kept();
    }

    /**
     * The smallest box (see {@link StampSizeSearch#smallestFit}) within a page of pw × ph points
     * at which every detail shows whole, as its width and height; null when none does.
     */
    int[] smallestShowingAll(Box box, float pw, float ph, boolean keepSize, StampContent content,
                             PDImageXObject image) throws IOException {
        // An image too long for that in half the page keeps what half the page gives it.
        float least = image == null ? 0 : Math.min(USABLE, shorter(image, pw / 2, ph / 2));
        StampSizeSearch.Fits test = (w, h) -> showsAll(plan(w, h, content, image), image, least);
        return StampSizeSearch.smallestFit(box.width(), box.height(), pw, ph, keepSize, test);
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

    /** Text fitted to its area: its lines are drawn from the area's top down. */
    record Block(Area area, Fitted fitted) {}

    /** Where the stamp's parts go: the image (or none), the large name (or none) and the details. */
    record Plan(Area image, Block name, Block details) {}

    Plan plan(float w, float h, StampContent c, PDImageXObject image) throws IOException {
        return "adobe".equals(c.style()) ? planTwoColumns(w, h, c, image) : planCard(w, h, c, image);
    }

    private Plan planCard(float w, float h, StampContent c, PDImageXObject image) throws IOException {
        float pad = Math.max(1.5f, Math.min(Math.min(w, h) * 0.06f, 6f));
        List<Para> text = new ArrayList<>();
        text.add(new Para("Digitally signed by", false, ACCENT, 0.85f, ALL));
        text.add(new Para(c.signerName(), true, INK, 1.2f, ALL, true));
        details(c, text);
        Area inner = new Area(pad, pad, w - 2 * pad, h - 2 * pad);
        Split split = image == null ? new Split(null, inner) : split(image, inner, pad, 0.4f, text, c.badge(), 11f);
        return new Plan(split.image(), null,
            new Block(split.text(), fitting.fit(text, split.text(), c.badge(), 11f)));
    }

    private Plan planTwoColumns(float w, float h, StampContent c, PDImageXObject image) throws IOException {
        float pad = Math.max(1f, Math.min(Math.min(w, h) * 0.05f, 5f));
        List<Para> text = new ArrayList<>();
        text.add(new Para("Digitally signed by " + c.signerName(), true, INK, 1f, ALL, true));
        details(c, text);
        Area inner = new Area(pad, pad, w - 2 * pad, h - 2 * pad);
        if (image != null) {
            Split split = split(image, inner, pad, 0.45f, text, c.badge(), 10f);
            return new Plan(split.image(), null,
                new Block(split.text(), fitting.fit(text, split.text(), c.badge(), 10f)));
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
            Fitted f = fitting.fit(text, candidate.text(), c.badge(), 10f);
            Fitted n = fitting.fitWhole(name, candidate.image(), 28f, f.size());
            if (n == null) continue;
            if (best == null || (!(best.complete() && best.whole()) && better(f, best))) {
                split = candidate;
                best = f;
                bestName = n;
            }
        }
        if (best == null || !best.kept()) {
            Fitted alone = fitting.fit(text, inner, c.badge(), 10f);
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
                Fitted f = fitting.fit(text, candidate.text(), badge, max);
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
}
