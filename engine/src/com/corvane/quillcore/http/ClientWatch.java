package com.corvane.quillcore.http;

import java.util.HashSet;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;

/**
 * Notices a client that has hung up while its request is being worked on, and interrupts the
 * request's thread (which ends a PIN dialog and any interruptible wait). Nobody reads the socket
 * while the request is worked on, so the kernel's connection table tells: the server's side of a
 * connection whose client has closed it is in CLOSE_WAIT.
 */
final class ClientWatch {
    private final int serverPort;
    private final Map<Integer, Thread> watched = new ConcurrentHashMap<>();
    private final ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(r -> {
        Thread t = new Thread(r, "client-watch");
        t.setDaemon(true);
        return t;
    });

    ClientWatch(int serverPort, long periodMillis) {
        this.serverPort = serverPort;
        timer.scheduleWithFixedDelay(this::check, periodMillis, periodMillis, TimeUnit.MILLISECONDS);
    }

    /** Watches the connection from {@code clientPort} for the calling thread until {@link #end}. */
    void begin(int clientPort) {
        watched.put(clientPort, Thread.currentThread());
    }

    /** Stops watching; a hang-up noticed too late must not reach the thread's next request. */
    void end(int clientPort) {
        synchronized (this) {
            watched.remove(clientPort);
        }
        Thread.interrupted();
    }

    private void check() {
        if (watched.isEmpty()) return;
        Set<Integer> gone = closedClientPorts();
        synchronized (this) {
            for (Integer port : gone) {
                Thread t = watched.remove(port);
                if (t != null) t.interrupt();
            }
        }
    }

    /** Client ports of this server's connections that the client has closed. */
    private Set<Integer> closedClientPorts() {
        Set<Integer> ports = new HashSet<>();
        for (SocketTable.Entry e : SocketTable.withPort(serverPort)) {
            if (SocketTable.CLOSE_WAIT.equals(e.state()) && e.local().getPort() == serverPort) {
                ports.add(e.remote().getPort());
            }
        }
        return ports;
    }
}
