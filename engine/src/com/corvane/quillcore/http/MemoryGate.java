package com.corvane.quillcore.http;

import com.corvane.quillcore.Deadline;
import com.corvane.quillcore.MemoryUse;
import com.corvane.quillcore.Refusal;
import java.util.ArrayDeque;
import java.util.HashSet;
import java.util.Set;

/**
 * Admits signing work by the memory it will hold, so that many large requests at once take turns
 * rather than exhaust the heap. A request is admitted once its body has arrived and its need is
 * known; it waits in arrival order, within its own time limit. While admitted, it may grow by
 * fonts that its estimate did not foresee: growth goes before new admissions, and when every
 * admitted request is waiting to grow, one of them grows anyway so that none waits on the other.
 */
final class MemoryGate {
    static final String BUSY = "The signing engine is busy: not enough memory for this request; try again";
    /**
     * Time a request keeps for its work and answer: a turn that comes later would serve a client
     * that has given up, so the request is told to come back while it still listens.
     */
    private static final long KEPT_FOR_WORK_MILLIS = 5000;

    private final long budget;
    private long held;
    private int running;
    private int growing;
    private final ArrayDeque<Object> queue = new ArrayDeque<>();

    MemoryGate(long budgetBytes) {
        this.budget = Math.max(1, budgetBytes);
    }

    /** What all admitted work may hold together. */
    long budget() {
        return budget;
    }

    /** A gate over this heap: its maximum less room for the engine itself and its idle fonts. */
    static MemoryGate forHeap(long keptBytes) {
        long max = Runtime.getRuntime().maxMemory();
        return new MemoryGate(Math.max(max / 3, max - (96L << 20) - keptBytes));
    }

    /**
     * Admits work that will hold {@code bytes}, {@code paid} naming the fonts counted in them,
     * when the requests that came before it have been admitted and the memory is free: 503 when
     * that is not in time for the work before the deadline, or the thread is interrupted (its
     * client has gone). Work that needs more than the whole budget runs alone.
     */
    Ticket admit(long bytes, Set<String> paid, Deadline deadline) throws Refusal {
        long need = Math.min(budget, Math.max(0, bytes));
        Object place = new Object();
        synchronized (this) {
            queue.add(place);
            try {
                while (queue.peek() != place || growing > 0 || held + need > budget) {
                    long wait = deadline.remainingMillis() - KEPT_FOR_WORK_MILLIS;
                    if (wait <= 0) throw new Refusal(503, BUSY);
                    wait(wait);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new Refusal(503, BUSY);
            } finally {
                queue.remove(place);
                // The next in line may fit beside this one, or take the place it gave up.
                notifyAll();
            }
            held += need;
            running++;
            return new Ticket(need, paid, deadline);
        }
    }

    /** Whether nothing but {@code ticket} holds memory now: a failure then is the request's own. */
    synchronized boolean onlyHolder(Ticket ticket) {
        return running == 1 && !ticket.closed;
    }

    /** Admitted memory, given back when closed. */
    final class Ticket implements AutoCloseable, MemoryUse.Account {
        private long bytes;
        private boolean closed;
        private final Set<String> paid;
        private final Deadline deadline;

        private Ticket(long bytes, Set<String> paid, Deadline deadline) {
            this.bytes = bytes;
            this.paid = new HashSet<>(paid);
            this.deadline = deadline;
        }

        /**
         * Grows by a font the estimate did not count. Thrown as a lack of memory when it cannot
         * be had within the deadline: the request is told to come back.
         */
        @Override
        public void charge(String key, long more) {
            synchronized (MemoryGate.this) {
                if (closed || !paid.add(key)) return;
                growing++;
                try {
                    while (held + more > budget && growing < running) {
                        long wait = deadline.remainingMillis();
                        if (wait <= 0) throw new OutOfMemoryError("no memory for a font within the time limit");
                        MemoryGate.this.wait(wait);
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new OutOfMemoryError("interrupted while waiting for memory");
                } finally {
                    growing--;
                    MemoryGate.this.notifyAll();
                }
                held += more;
                bytes += more;
            }
        }

        /**
         * Grows by {@code more} that the admission did not know of (an image that the description
         * held in a form only its parser reads), before new admissions. Never beyond the budget:
         * when every admitted request waits to grow and this one does not fit, it gives way (503)
         * so that the others can; so too when its turn would come too late.
         */
        void grow(long more) throws Refusal {
            synchronized (MemoryGate.this) {
                if (closed || more <= 0) return;
                growing++;
                try {
                    while (held + more > budget) {
                        long wait = deadline.remainingMillis() - KEPT_FOR_WORK_MILLIS;
                        if (wait <= 0 || growing >= running) throw new Refusal(503, BUSY);
                        MemoryGate.this.wait(wait);
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new Refusal(503, BUSY);
                } finally {
                    growing--;
                    MemoryGate.this.notifyAll();
                }
                held += more;
                bytes += more;
            }
        }

        @Override
        public void close() {
            synchronized (MemoryGate.this) {
                if (closed) return;
                closed = true;
                held -= bytes;
                running--;
                MemoryGate.this.notifyAll();
            }
        }
    }
}
