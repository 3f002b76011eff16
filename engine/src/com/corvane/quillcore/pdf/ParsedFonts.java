package com.corvane.quillcore.pdf;

import java.io.IOException;
import java.util.Map;
import java.util.Queue;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;
import org.apache.fontbox.ttf.TrueTypeFont;

/**
 * Font files parsed once and kept between requests: parsing a face costs more than the rest of
 * signing a small document. A parsed font is lent to one document at a time (the library reads
 * it lazily, and it is not safe to share), and comes back when that document is done with it.
 */
final class ParsedFonts {
    /** Idle copies kept per font: enough for the signings that run at once. */
    private static final int KEPT = 4;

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
        if (font == null) return parser.parse();
        idle.count.decrementAndGet();
        return font;
    }

    /** Takes a font back once no document uses it; beyond the kept ones it is closed. */
    static void give(String key, TrueTypeFont font) {
        Idle idle = IDLE.computeIfAbsent(key, k -> new Idle());
        if (idle.count.incrementAndGet() <= KEPT) {
            idle.fonts.add(font);
            return;
        }
        idle.count.decrementAndGet();
        try {
            font.close();
        } catch (IOException e) {
            // read from memory: nothing held
        }
    }
}
