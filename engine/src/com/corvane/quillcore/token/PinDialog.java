package com.corvane.quillcore.token;

import com.corvane.quillcore.Refusal;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Asks the user for a token's PIN with a password dialog (zenity, found on PATH). The PIN lives
 * only in the returned array, which the caller wipes; it is never logged or kept.
 */
public final class PinDialog {
    private static final int CANCELLED = 1;
    private static final int TIMED_OUT = 5;

    private final String program;

    public PinDialog(String program) {
        this.program = program;
    }

    public char[] ask(String title, long timeoutMillis) throws Refusal {
        long seconds = Math.max(1, timeoutMillis / 1000);
        Process p;
        try {
            p = new ProcessBuilder(List.of(program, "--password", "--title=" + title, "--timeout=" + seconds))
                .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                .redirectError(ProcessBuilder.Redirect.DISCARD)
                .start();
        } catch (IOException e) {
            throw new Refusal(500, "The PIN dialog (" + program + ") cannot be started: " + e.getMessage());
        }
        // The dialog has its own time-out; this one ends a dialog that ignores it.
        final Process dialog = p;
        java.util.concurrent.CompletableFuture<Void> watchdog = java.util.concurrent.CompletableFuture.runAsync(
            dialog::destroyForcibly,
            java.util.concurrent.CompletableFuture.delayedExecutor(timeoutMillis + 2000, TimeUnit.MILLISECONDS));
        byte[] raw = null;
        try (InputStream in = p.getInputStream()) {
            raw = readAll(in, 4096);
            int code = p.waitFor();
            if (code == TIMED_OUT || watchdog.isDone()) throw new Refusal(408, "No PIN was entered in time");
            if (code == CANCELLED) throw new Refusal(401, "PIN entry was cancelled");
            if (code != 0) throw new Refusal(500, "The PIN dialog failed (exit code " + code + ")");
            int end = raw.length;
            while (end > 0 && (raw[end - 1] == '\n' || raw[end - 1] == '\r')) end--;
            if (end == 0) throw new Refusal(401, "No PIN was entered");
            CharBuffer chars = StandardCharsets.UTF_8.decode(ByteBuffer.wrap(raw, 0, end));
            char[] pin = new char[chars.remaining()];
            chars.get(pin);
            Arrays.fill(chars.array(), '\0');
            return pin;
        } catch (IOException e) {
            p.destroyForcibly();
            throw new Refusal(500, "The PIN dialog failed: " + e.getMessage());
        } catch (InterruptedException e) {
            p.destroyForcibly();
            Thread.currentThread().interrupt();
            throw new Refusal(500, "The PIN dialog was interrupted");
        } finally {
            watchdog.cancel(false);
            if (raw != null) Arrays.fill(raw, (byte) 0);
        }
    }

    /** Reads at most {@code limit} bytes; the rest is drained so that the dialog can exit. */
    private static byte[] readAll(InputStream in, int limit) throws IOException {
        byte[] acc = new byte[limit];
        byte[] buf = new byte[256];
        int len = 0;
        int n;
        while ((n = in.read(buf)) > 0) {
            int take = Math.min(n, limit - len);
            System.arraycopy(buf, 0, acc, len, take);
            len += take;
        }
        byte[] result = Arrays.copyOf(acc, len);
        Arrays.fill(acc, (byte) 0);
        Arrays.fill(buf, (byte) 0);
        return result;
    }
}
