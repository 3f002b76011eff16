package com.corvane.quillcore.http;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;

/**
 * Notices a client that has hung up while its request is being worked on, and interrupts the
 * request's thread (which ends a PIN dialog and any interruptible wait). Nobody reads a request's
 * connection while it is worked on, so the watch looks at that connection itself, without
 * waiting: its end of stream (or a reset) is the hang-up. Only the request's own socket can tell,
 * so nothing on another connection, whoever made it and from whichever address or port, can end
 * the request.
 */
final class ClientWatch {
    private final Map<SocketChannel, Watched> watched = new ConcurrentHashMap<>();
    private final ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(r -> {
        Thread t = new Thread(r, "client-watch");
        t.setDaemon(true);
        return t;
    });
    private final ByteBuffer scratch = ByteBuffer.allocate(4096);

    ClientWatch(long periodMillis) {
        timer.scheduleWithFixedDelay(this::check, periodMillis, periodMillis, TimeUnit.MILLISECONDS);
    }

    /**
     * Watches {@code connection} for the calling thread until the returned watch is closed, which
     * must happen before the thread uses the connection again.
     */
    Watched begin(SocketChannel connection) {
        Watched w = new Watched(connection, Thread.currentThread());
        watched.put(connection, w);
        return w;
    }

    /** One request's watch; closing it ends the watch. */
    final class Watched implements AutoCloseable {
        private final SocketChannel connection;
        private final Thread thread;
        private boolean ended;

        private Watched(SocketChannel connection, Thread thread) {
            this.connection = connection;
            this.thread = thread;
        }

        /**
         * Stops watching and gives the connection back in blocking mode; a hang-up noticed too late
         * must not reach the thread's next wait.
         */
        @Override
        public void close() {
            synchronized (this) {
                ended = true;
                watched.remove(connection, this);
            }
            Thread.interrupted();
        }

        /** Looks at the connection once; whether its client has gone. Under this watch's lock. */
        private synchronized boolean clientGone() {
            if (ended) return false;
            try {
                connection.configureBlocking(false);
                try {
                    // Whatever comes now (a TLS closing alert, say) is not read by anyone else.
                    for (int i = 0; i < 16; i++) {
                        int n = connection.read(scratch.clear());
                        if (n < 0) return true;
                        if (n == 0) break;
                    }
                } finally {
                    connection.configureBlocking(true);
                }
                return false;
            } catch (IOException e) {
                // Reset by the client, or closed at a time limit: nothing more to watch either way.
                return true;
            }
        }

        private synchronized void interruptIfWatched() {
            if (!ended) {
                ended = true;
                watched.remove(connection, this);
                thread.interrupt();
            }
        }
    }

    private void check() {
        for (Watched w : watched.values()) {
            if (w.clientGone()) w.interruptIfWatched();
        }
    }
}
