package com.corvane.quillcore.pdf;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/** The smallest box, in whole points within the page, that passes a test of what it shows. */
final class StampSizeSearch {
    private StampSizeSearch() {}

    /** Whether a box of w × h points signs. */
    interface Fits {
        boolean test(int w, int h) throws IOException;
    }

    /** Boxes within this factor of the least area count as small as it: the one nearest the box's shape is named. */
    private static final double CLOSE = 1.15;

    /**
     * The smallest box by area, in whole points within the page, that shows every detail: the box
     * made taller, wider or both, then made as narrow and as low as it can be, so that one point
     * less on either side no longer does (or, with {@code keepSize}, is less than the box's). Of
     * boxes close in area, the one whose shape is nearest the box's, so that the advice keeps the
     * stamp's shape. Null when no box on the page shows them all; else its width and height.
     */
    static int[] smallestFit(float boxWidth, float boxHeight, float pageWidth, float pageHeight, boolean keepSize,
                             Fits fits) throws IOException {
        int pw = down(pageWidth), ph = down(pageHeight);
        if (pw < 1 || ph < 1) return null;
        int w = Math.max(1, Math.min(up(boxWidth), pw)), h = Math.max(1, Math.min(up(boxHeight), ph));
        List<int[]> found = new ArrayList<>();
        long least = Long.MAX_VALUE;
        // Each width from the box's to the page's, in steps that grow with it, at the least height
        // that holds the details: the box made taller, and made wider and taller.
        int last = ph;
        for (int x = w; x <= pw; x = x == pw ? pw + 1 : Math.min(pw, x + Math.max(1, x / 25))) {
            if ((long) x * h >= least * CLOSE) break;
            int y = lowest(x, h, ph, last, fits);
            if (y < 0) continue;
            last = y;
            found.add(new int[] {x, y});
            least = Math.min(least, (long) x * y);
        }
        // Wider at the box's height: the least width, searched as the height is above.
        int x = lowest(h, w, pw, pw, (height, width) -> fits.test(width, height));
        if (x >= 0) {
            found.add(new int[] {x, h});
            least = Math.min(least, (long) x * h);
        }
        int[] best = null;
        double shape = Math.log((double) w / h), off = Double.MAX_VALUE;
        for (int[] f : found) {
            double d = Math.abs(Math.log((double) f[0] / f[1]) - shape);
            if ((long) f[0] * f[1] <= least * CLOSE && d < off) {
                best = f;
                off = d;
            }
        }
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
        return new int[] {fw, fh};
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

    /** Whole points within a side: a hair past a whole number counts as that number. */
    private static int down(float points) {
        return (int) Math.floor(points + 1e-3);
    }

    /** Whole points covering a side: a hair below a whole number counts as that number. */
    private static int up(float points) {
        return (int) Math.ceil(points - 1e-3);
    }
}
