package com.corvane.quillcore.pdf;

import java.io.IOException;

/** The smallest box, in whole points within the page, that passes a test of what it shows. */
final class StampSizeSearch {
    private StampSizeSearch() {}

    /** Whether every detail shows whole in a box of w × h points. */
    interface Fits {
        boolean test(int w, int h) throws IOException;
    }

    /**
     * The smallest box by area, in whole points within the page, that shows every detail: the box
     * made taller, wider or both, then made as narrow and as low as it can be, so that one point
     * less on either side no longer does (or, with {@code keepSize}, is less than the box's).
     * Null when no box on the page shows them all; else its width and height.
     */
    static int[] smallestFit(float boxWidth, float boxHeight, float pageWidth, float pageHeight, boolean keepSize,
                             Fits fits) throws IOException {
        int pw = whole(pageWidth), ph = whole(pageHeight);
        if (pw < 1 || ph < 1) return null;
        int w = Math.max(1, Math.min(up(boxWidth), pw)), h = Math.max(1, Math.min(up(boxHeight), ph));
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

    /** Whole points: a size a hair past a whole number counts as that number. */
    private static int whole(float points) {
        return (int) Math.floor(points + 1e-3);
    }

    private static int up(float points) {
        return (int) Math.ceil(points - 1e-3);
    }
}
