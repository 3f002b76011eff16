package com.corvane.quillcore;

import java.util.LinkedHashMap;
import java.util.Map;

/**
 * Where a request's time goes, phase by phase, logged in one line when the request ends; only
 * when asked for (signer.timing), else every call here does nothing. A request runs on one
 * thread from its accepted connection to its answer, so the current one is the thread's.
 */
public final class RequestTimes {
    /** The phases in the order a signing goes through them; each line lists them all. */
    public static final String ACCEPT = "accept", TLS = "tls", REQUEST = "request", CHECKS = "checks",
        DIALOG = "dialog", LOGIN = "login", SIGNING = "signing", ANSWER = "answer";
    private static final String[] ORDER = {ACCEPT, TLS, REQUEST, CHECKS, DIALOG, LOGIN, SIGNING, ANSWER};

    private static volatile boolean enabled;
    private static final ThreadLocal<RequestTimes> CURRENT = new ThreadLocal<>();

    private final long start;
    private long mark;
    private final Map<String, Long> spent = new LinkedHashMap<>();

    private RequestTimes(long start) {
        this.start = start;
        this.mark = start;
    }

    public static void enable() {
        enabled = true;
    }

    /** The moment a connection was accepted, to hand to {@link #begin}; 0 when not timing. */
    public static long now() {
        return enabled ? System.nanoTime() : 0;
    }

    /** Starts timing this thread's request, from the moment its connection was accepted. */
    public static void begin(long accepted) {
        if (enabled) CURRENT.set(new RequestTimes(accepted));
    }

    /** Charges the time since the last phase ended to {@code phase}. */
    public static void lap(String phase) {
        RequestTimes t = CURRENT.get();
        if (t != null) lap(t, phase);
    }

    /** Charges what is left to the answer and logs the request's line. */
    public static void end(String path, int status) {
        RequestTimes t = CURRENT.get();
        if (t == null) return;
        CURRENT.remove();
        lap(t, ANSWER);
        StringBuilder line = new StringBuilder("quillcore: timing ").append(path == null ? "-" : path)
            .append(' ').append(status).append(" total=").append(ms(t.mark - t.start));
        for (String phase : ORDER) line.append(' ').append(phase).append('=').append(ms(t.spent.getOrDefault(phase, 0L)));
        System.out.println(line);
        System.out.flush();
    }

    private static void lap(RequestTimes t, String phase) {
        long now = System.nanoTime();
        t.spent.merge(phase, now - t.mark, Long::sum);
        t.mark = now;
    }

    private static String ms(long nanos) {
        return String.format(java.util.Locale.ROOT, "%.1f", nanos / 1e6);
    }
}
