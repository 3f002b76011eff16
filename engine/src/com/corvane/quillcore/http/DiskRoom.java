package com.corvane.quillcore.http;

import com.corvane.quillcore.Refusal;
import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.FileStore;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Keeps what the signings in the work folder write, together, within half of its disk's free
 * space: each body, and for each byte of it as much again for the signed copy and the PDF
 * library's scratch files. Bodies are written as they arrive, long before their turn for memory:
 * without this, a crowd of large uploads could fill the disk that the user's other programs write to.
 */
final class DiskRoom {
    static final String BUSY = "The signing engine is busy: not enough disk space for this request; try again";
    /** Told before a signing when it would not fit, and when a signing met a full disk all the same. */
    static final String FULL = "There is not enough free disk space for the signing engine to take this request";
    /** Room per byte of a body: the body, and the signed copy and scratch that it makes. */
    private static final long PER_BODY_BYTE = 2;
    /** What a body of unknown length (chunked) claims at a time as it arrives. */
    private static final long STEP = 256L << 10;

    private final FileStore store;
    /** Bytes that the bodies of running requests may take. */
    private long claimed;
    /** Bytes of those bodies on the disk now. */
    private long written;

    DiskRoom(Path folder) throws IOException {
        store = Files.getFileStore(folder);
    }

    /** One request's room; closed once its files are removed. */
    Claim claim() {
        return new Claim();
    }

    /**
     * Takes {@code more} bytes for {@code claim}: refused with 503 when other bodies hold the
     * room (another try may fit), 507 when the request would not fit beside none.
     */
    private synchronized void take(Claim claim, long more) throws Refusal {
        long usable;
        try {
            usable = store.getUsableSpace();
        } catch (IOException e) {
            // Not known: the writing itself tells.
            usable = Long.MAX_VALUE / 2;
        }
        // The share is of the space there was before these bodies: what they wrote counts as free.
        long share = (usable + written) / 2;
        if (claimed + more > share) {
            throw claimed == claim.claimed ? new Refusal(507, FULL) : new Refusal(503, BUSY);
        }
        claimed += more;
        claim.claimed += more;
    }

    private synchronized void wrote(Claim claim, long n) {
        written += n;
        claim.written += n;
    }

    private synchronized void release(Claim claim) {
        claimed -= claim.claimed;
        written -= claim.written;
        claim.claimed = 0;
        claim.written = 0;
    }

    /** The room of one request's body. */
    final class Claim implements AutoCloseable {
        private long claimed;
        private long written;

        /** Claims the room of a body of {@code length} bytes before any of it is read. */
        void expect(long length) throws Refusal {
            take(this, PER_BODY_BYTE * length);
        }

        /**
         * The body, counted as it is read (and written); a body longer than its claim (chunked)
         * claims more as it goes, and is refused when the room runs out.
         */
        InputStream counted(InputStream body) {
            return new FilterInputStream(body) {
                @Override
                public int read() throws IOException {
                    byte[] one = new byte[1];
                    return read(one, 0, 1) < 0 ? -1 : one[0] & 0xff;
                }

                @Override
                public int read(byte[] b, int off, int len) throws IOException {
                    int n = in.read(b, off, len);
                    if (n > 0) {
                        long over = PER_BODY_BYTE * (written + n) - Claim.this.claimed;
                        if (over > 0) {
                            try {
                                take(Claim.this, Math.max(over, STEP));
                            } catch (Refusal r) {
                                throw new Full(r);
                            }
                        }
                        wrote(Claim.this, n);
                    }
                    return n;
                }
            };
        }

        @Override
        public void close() {
            release(this);
        }
    }

    /** Whether the failure, or one of its causes, is a write that met a full disk or the user's quota. */
    static boolean ranOut(Throwable t) {
        return write(t) != null;
    }

    /** The failure, or the one of its causes, that is a write that met a full disk or quota; null if none is. */
    static Throwable write(Throwable t) {
        for (int depth = 0; t != null && depth < 16; t = t.getCause(), depth++) {
            String m = t.getMessage();
            if (m != null && (m.contains("No space left on device") || m.contains("Disk quota exceeded"))) return t;
        }
        return null;
    }

    /** A body that outgrew the room as it arrived; carries its refusal through the reading. */
    static final class Full extends IOException {
        private static final long serialVersionUID = 1L;
        final transient Refusal refusal;

        Full(Refusal refusal) {
            super(refusal.getMessage());
            this.refusal = refusal;
        }
    }
}
