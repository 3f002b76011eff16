package com.corvane.quillcore;

/** The end of a request's time limit; long waits (the PIN dialog) fit inside what is left. */
public record Deadline(long endNanos) {
    public static Deadline in(long seconds) {
        return new Deadline(System.nanoTime() + seconds * 1_000_000_000L);
    }

    public long remainingMillis() {
        return Math.max(0, (endNanos - System.nanoTime()) / 1_000_000);
    }
}
