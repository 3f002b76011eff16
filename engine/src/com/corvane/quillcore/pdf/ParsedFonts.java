package com.corvane.quillcore.pdf;

import com.corvane.quillcore.MemoryUse;
import java.io.File;
import java.io.IOException;
import java.util.Map;
import java.util.Queue;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import org.apache.fontbox.ttf.TrueTypeFont;

/**
 * Font files parsed once and kept between requests: parsing a face costs more than the rest of
 * signing a small document. A parsed font is lent to one document at a time (the library reads
 * it lazily, and it is not safe to share), and comes back when that document is done with it.
 * A copy parsed for a request is charged to it; idle copies are kept within a bound of their own.
 */
final class ParsedFonts {
    /** Idle copies kept per font: enough for the signings that run at once. */
    private static final int KEPT = 4;
    /** What idle copies may hold in all, by {@link #cost}. */
    static final long KEPT_BYTES = 64L << 20;
    private static final AtomicLong KEPT_NOW = new AtomicLong();

    interface Parser {
        TrueTypeFont parse() throws IOException;
    }

    private static final class Idle {
        final Queue<TrueTypeFont> fonts = new ConcurrentLinkedQueue<>();
        final AtomicInteger count = new AtomicInteger();
    }

    private static final Map<String, Idle> IDLE = new ConcurrentHashMap<>();

    private ParsedFonts() {}

    /** A parsed copy of the font, idle or parsed now; hand it back with {@link #give}. */
    static TrueTypeFont take(String key, Parser parser) throws IOException {
        Idle idle = IDLE.computeIfAbsent(key, k -> new Idle());
        TrueTypeFont font = idle.fonts.poll();
        if (font == null) {
            MemoryUse.charge(key, cost(key));
            return parser.parse();
        }
        idle.count.decrementAndGet();
        KEPT_NOW.addAndGet(-cost(key));
        return font;
    }

    /** Takes a font back once no document uses it; beyond the kept ones it is closed. */
    static void give(String key, TrueTypeFont font) {
        Idle idle = IDLE.computeIfAbsent(key, k -> new Idle());
        long cost = cost(key);
        if (KEPT_NOW.addAndGet(cost) <= KEPT_BYTES) {
            if (idle.count.incrementAndGet() <= KEPT) {
                idle.fonts.add(font);
                return;
            }
            idle.count.decrementAndGet();
        }
        KEPT_NOW.addAndGet(-cost);
        try {
            font.close();
        } catch (IOException e) {
            // read from memory: nothing held
        }
    }

    /**
     * The heap a parsed copy of the font takes at most: the file read into memory (twice while it
     * is read, or once beside its tables, which take up to as much again in a large font) and the
     * tables of a small font, which take a few times its size. {@code key} is the file, "#", the
     * index in a collection.
     */
    static long cost(String key) {
        int hash = key.lastIndexOf('#');
        long size = new File(hash < 0 ? key : key.substring(0, hash)).length();
        return 2 * size + (3L << 20);
    }
}
