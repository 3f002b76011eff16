package com.corvane.quillcore;

import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.Set;

/**
 * The memory a signing holds beyond what it was admitted with (a font its text needs that was not
 * foreseen), and telling a lack of memory apart from a fault: an OutOfMemoryError often reaches
 * us wrapped, as the cause of a library's exception or suppressed by a close() that failed too.
 */
public final class MemoryUse {
    /** What the running request holds; it grows by what is parsed for it. */
    public interface Account {
        /** Takes {@code bytes} more for {@code key}, once per key; waits for them if others hold them. */
        void charge(String key, long bytes);
    }

    private static final String IMAGE_CACHE_FULL = "No memory left for cache!";
    private static final ThreadLocal<Account> CURRENT = new ThreadLocal<>();

    private MemoryUse() {}

    /** Charges the calling thread's request, when it has an account. */
    public static void charge(String key, long bytes) {
        Account account = CURRENT.get();
        if (account != null) account.charge(key, bytes);
    }

    /** Makes {@code account} the calling thread's; null: none. */
    public static void use(Account account) {
        if (account == null) CURRENT.remove();
        else CURRENT.set(account);
    }

    /** Whether the failure is, somewhere in its causes or suppressed failures, a lack of memory. */
    public static boolean shortOf(Throwable t) {
        return shortOf(t, Collections.newSetFromMap(new IdentityHashMap<>()));
    }

    private static boolean shortOf(Throwable t, Set<Throwable> seen) {
        if (t == null || !seen.add(t)) return false;
        if (t instanceof OutOfMemoryError) return true;
        // The image library's in-memory cache turns an OutOfMemoryError into this, without a cause.
        if (t instanceof java.io.IOException && IMAGE_CACHE_FULL.equals(t.getMessage())) return true;
        if (shortOf(t.getCause(), seen)) return true;
        for (Throwable s : t.getSuppressed()) {
            if (shortOf(s, seen)) return true;
        }
        return false;
    }

    /** Rethrows a failure that is a lack of memory as one, so that nobody takes it for a damaged document. */
    public static void rethrowIfShort(Throwable t) {
        if (t instanceof OutOfMemoryError e) throw e;
        if (shortOf(t)) {
            OutOfMemoryError e = new OutOfMemoryError("short of memory: " + t);
            e.initCause(t);
            throw e;
        }
    }
}
