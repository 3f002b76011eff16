package com.corvane.quillcore.http;

import com.corvane.quillcore.Refusal;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;

/**
 * Admits signing work by the memory it is expected to need, so that many large requests at once
 * are told to come back rather than exhaust the heap and lose their answers. Amounts are counted
 * in KiB against a budget below the heap's maximum.
 */
final class MemoryGate {
    static final String BUSY = "The signing engine is busy: not enough memory for this request; try again";

    private final int budgetKiB;
    private final Semaphore free;
    private final long waitMillis;

    MemoryGate(long budgetBytes, long waitMillis) {
        this.budgetKiB = (int) Math.min(Integer.MAX_VALUE, Math.max(1, budgetBytes >> 10));
        this.free = new Semaphore(budgetKiB, true);
        this.waitMillis = waitMillis;
    }

    /** A gate over this heap: its maximum less room for the engine itself. */
    static MemoryGate forHeap(long waitMillis) {
        long max = Runtime.getRuntime().maxMemory();
        return new MemoryGate(Math.max(max / 2, max - (96L << 20)), waitMillis);
    }

    /**
     * Admits work expected to need {@code bytes}, waiting a little for others to finish: 503 when it
     * cannot be admitted now. Work expected to need more than the whole budget runs alone.
     */
    Ticket admit(long bytes) throws Refusal {
        int kib = Math.min(budgetKiB, kib(bytes));
        try {
            if (!free.tryAcquire(kib, waitMillis, TimeUnit.MILLISECONDS)) throw new Refusal(503, BUSY);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new Refusal(503, BUSY);
        }
        return new Ticket(kib);
    }

    /** Whether nothing but {@code ticket} holds memory now: a failure then is the request's own. */
    boolean onlyHolder(Ticket ticket) {
        return free.availablePermits() + ticket.kib >= budgetKiB;
    }

    private static int kib(long bytes) {
        return (int) Math.min(Integer.MAX_VALUE, (Math.max(0, bytes) + 1023) >> 10);
    }

    /** Admitted memory, given back when closed. */
    final class Ticket implements AutoCloseable {
        private int kib;

        private Ticket(int kib) {
            this.kib = kib;
        }

        /** Gives back what is admitted beyond {@code bytes}, now that the need is known better. */
        synchronized void shrinkTo(long bytes) {
            int keep = Math.min(kib, kib(bytes));
            free.release(kib - keep);
            kib = keep;
        }

        @Override
        public synchronized void close() {
            free.release(kib);
            kib = 0;
        }
    }
}
