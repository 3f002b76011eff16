package com.corvane.quillcore.http;

import java.io.Closeable;
import java.io.IOException;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;

/**
 * Closes a connection when the part of its exchange that is running (the request arriving, the
 * answer being taken) outlasts the time limit. Closing the socket is what ends a worker blocked
 * on a client that neither sends nor reads.
 */
final class Cutoff {
    private static final ScheduledThreadPoolExecutor TIMER = new ScheduledThreadPoolExecutor(1, r -> {
        Thread t = new Thread(r, "connection-cutoff");
        t.setDaemon(true);
        return t;
    });

    static {
        // Most limits are met and cancelled: keep the queue to the pending ones.
        TIMER.setRemoveOnCancelPolicy(true);
    }

    private final Closeable connection;
    private final long seconds;
    private ScheduledFuture<?> pending;
    private volatile boolean cut;

    Cutoff(Closeable connection, long seconds) {
        this.connection = connection;
        this.seconds = seconds;
    }

    long seconds() {
        return seconds;
    }

    /** Starts a full time limit, replacing one that runs. */
    synchronized void start() {
        stop();
        pending = TIMER.schedule(this::cut, seconds, TimeUnit.SECONDS);
    }

    /** Starts a time limit unless one runs. */
    synchronized void startIfStopped() {
        if (pending == null) start();
    }

    synchronized void stop() {
        if (pending != null) pending.cancel(false);
        pending = null;
    }

    /** Whether the connection was closed at a time limit. */
    boolean wasCut() {
        return cut;
    }

    private void cut() {
        cut = true;
        try {
            connection.close();
        } catch (IOException e) {
            // closed already
        }
    }
}
