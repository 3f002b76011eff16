package com.corvane.quillcore.token;

import com.corvane.quillcore.Refusal;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;

/**
 * Signing sessions: one login kept for a batch of documents. A session is named by a random
 * token, ends on request or after it has stayed unused for the idle time, and then gives its key
 * back (the token is logged out when nothing else uses it).
 */
public final class Sessions {
    public static final class Session {
        private SignerKey key;
        private String alias;
        private long lastUsed = System.nanoTime();
        private int inUse;
        private boolean ended;

        /** The session's key, null until a document needed one. Call while holding the session. */
        public SignerKey key() {
            return key;
        }

        public void setKey(SignerKey key) {
            this.key = key;
        }

        /** The certificate the session signs with; null for the one chosen when none is named. */
        public String alias() {
            return alias;
        }
    }

    private final Tokens tokens;
    private final long idleNanos;
    private final Map<String, Session> live = new HashMap<>();
    // Made with the first session, so that an engine nobody opens a session with starts quicker.
    private SecureRandom random;
    private ScheduledExecutorService sweeper;

    public Sessions(Tokens tokens, long idleMillis) {
        this.tokens = tokens;
        this.idleNanos = idleMillis * 1_000_000L;
    }

    /**
     * Opens a session that holds the key (or none yet), signs with the alias's certificate, and is
     * in use by the caller.
     */
    public synchronized Session open(SignerKey key, String alias, String[] idOut) {
        if (sweeper == null) {
            random = new SecureRandom();
            sweeper = Executors.newSingleThreadScheduledExecutor(r -> {
                Thread t = new Thread(r, "session-sweeper");
                t.setDaemon(true);
                return t;
            });
            long period = Math.max(100, Math.min(idleNanos / 4_000_000L, 30_000));
            sweeper.scheduleWithFixedDelay(this::sweep, period, period, TimeUnit.MILLISECONDS);
        }
        byte[] raw = new byte[32];
        random.nextBytes(raw);
        String id = HexFormat.of().formatHex(raw);
        Session s = new Session();
        s.key = key;
        s.alias = alias;
        s.inUse = 1;
        live.put(id, s);
        idOut[0] = id;
        return s;
    }

    public synchronized Session acquire(String id) throws Refusal {
        Session s = id == null ? null : live.get(id);
        if (s == null) throw new Refusal(404, "Unknown or expired signing session");
        s.inUse++;
        s.lastUsed = System.nanoTime();
        return s;
    }

    public void release(Session s) {
        SignerKey close = null;
        synchronized (this) {
            s.inUse--;
            s.lastUsed = System.nanoTime();
            if (s.ended && s.inUse == 0) {
                close = s.key;
                s.key = null;
            }
        }
        tokens.close(close);
    }

    /** Ends a session; false when the token names no live session. */
    public boolean end(String id) {
        Session s;
        synchronized (this) {
            s = id == null ? null : live.remove(id);
            if (s == null) return false;
            s.ended = true;
            if (s.inUse > 0) return true;
        }
        tokens.close(s.key);
        return true;
    }

    private void sweep() {
        List<String> idle = new ArrayList<>();
        long now = System.nanoTime();
        synchronized (this) {
            live.forEach((id, s) -> {
                if (s.inUse == 0 && now - s.lastUsed > idleNanos) idle.add(id);
            });
        }
        for (String id : idle) end(id);
    }
}
