package com.corvane.quillcore.token;

import com.corvane.quillcore.Refusal;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/**
 * Asks the user for a token's PIN with a hidden-text entry dialog (zenity, found on PATH). The PIN
 * lives only in the returned array, which the caller wipes; it is never logged or kept. The
 * dialogs still open when the engine ends are ended with it ({@link #endAll}); each dialog's process
 * is named on standard output, so that the application ends it when the engine is killed.
 */
public final class PinDialog {
    private static final int CANCELLED = 1;
    private static final int TIMED_OUT = 5;
    /** How long past its own time-out a dialog may take before it is ended. */
    private static final long GRACE_MS = 1000;
    private static final java.util.concurrent.Executor READERS = java.util.concurrent.Executors.newCachedThreadPool(r -> {
        Thread t = new Thread(r, "pin-dialog-output");
        t.setDaemon(true);
        return t;
    });

    /** Standard output line that names a dialog's process (and so its session and group). */
    static final String DIALOG_LINE = "quillcore-dialog ";

    /** The title stays short: a narrow dialog cuts a long one, so the names go in the text. */
    static final String TITLE = "Token PIN";

    private final String program;
    /** The dialogs on screen now; null once the engine is ending, when no new one may open. */
    private java.util.Set<Process> open = new java.util.HashSet<>();
    /** The X11 window the dialog stays above and keeps from taking clicks; null: none. */
    private final String parentWindow;

    /** {@code parentWindow}: the window's X11 id in decimal, or empty (no window, or not X11). */
    public PinDialog(String program, String parentWindow) {
        this.program = program;
        this.parentWindow = parentWindow != null && parentWindow.matches("[1-9][0-9]{0,18}") ? parentWindow : null;
    }

    /**
     * Shows the dialog for at most {@code timeoutMillis}. The dialog runs in a process group of its
     * own (setsid), which is killed whole when the time is up, also when the dialog ignores its
     * own time-out or a child of it holds the output open, and when the request's thread is
     * interrupted because its client has gone.
     */
    public char[] ask(String tokenLabel, List<String> signerNames, long timeoutMillis) throws Refusal {
        long seconds = Math.max(1, timeoutMillis / 1000);
        String text = "Type the PIN of the token \u201c" + literal(tokenLabel) + "\u201d\n"
            + lines(signing(signerNames));
        List<String> command = new ArrayList<>(List.of("setsid", program, "--entry", "--hide-text",
            "--title=" + TITLE, "--text=" + text, "--timeout=" + seconds));
        if (parentWindow != null) {
            command.add("--modal");
            command.add("--attach=" + parentWindow);
        }
        Process p;
        synchronized (this) {
            if (open == null) throw new Refusal(503, "The signing engine is stopping");
            try {
                p = new ProcessBuilder(command)
                    .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                    .redirectError(ProcessBuilder.Redirect.DISCARD)
                    .start();
            } catch (IOException e) {
                throw new Refusal(500, "The PIN dialog (" + program + ") cannot be started: " + e.getMessage());
            }
            open.add(p);
            // In a session of its own the dialog is out of reach of the engine's process group:
            // the application that started the engine ends it should the engine be killed.
            synchronized (System.out) {
                System.out.println(DIALOG_LINE + p.pid());
                System.out.flush();
            }
        }
        // The output is read aside, so that waiting stays bounded whatever holds the pipe.
        InputStream out = p.getInputStream();
        CompletableFuture<byte[]> answer = CompletableFuture.supplyAsync(() -> {
            try {
                return readAll(out, 4096);
            } catch (IOException e) {
                return null;
            }
        }, READERS);
        byte[] raw = null;
        try {
            // The dialog's own time-out comes first; a little later it is ended here.
            if (!p.waitFor(timeoutMillis + GRACE_MS, TimeUnit.MILLISECONDS)) {
                killGroup(p);
                throw new Refusal(408, "No PIN was entered in time");
            }
            int code = p.exitValue();
            try {
                raw = answer.get(GRACE_MS, TimeUnit.MILLISECONDS);
            } catch (java.util.concurrent.TimeoutException | java.util.concurrent.ExecutionException e) {
                // A child left behind in the group keeps the output open: it goes too.
                killGroup(p);
            }
            if (code == TIMED_OUT) throw new Refusal(408, "No PIN was entered in time");
            if (code == CANCELLED) throw new Refusal(401, "PIN entry was cancelled");
            if (code != 0) throw new Refusal(500, "The PIN dialog failed (exit code " + code + ")");
            if (raw == null) throw new Refusal(500, "The PIN dialog's answer could not be read");
            int end = raw.length;
            while (end > 0 && (raw[end - 1] == '\n' || raw[end - 1] == '\r')) end--;
            if (end == 0) throw new Refusal(401, "No PIN was entered");
            CharBuffer chars = StandardCharsets.UTF_8.decode(ByteBuffer.wrap(raw, 0, end));
            char[] pin = new char[chars.remaining()];
            chars.get(pin);
            Arrays.fill(chars.array(), '\0');
            return pin;
        } catch (InterruptedException e) {
            killGroup(p);
            Thread.currentThread().interrupt();
            throw new Refusal(499, "The request was given up by its client");
        } finally {
            synchronized (this) {
                if (open != null) open.remove(p);
            }
            try {
                out.close();
            } catch (IOException e) {
                // nothing more to read
            }
            if (raw != null) Arrays.fill(raw, (byte) 0);
        }
    }

    /**
     * Ends every dialog on screen, each with its process group, and lets no new one open: the
     * engine is ending, and a dialog in a session of its own would outlive it.
     */
    public void endAll() {
        java.util.Set<Process> ending;
        synchronized (this) {
            ending = open;
            open = null;
        }
        if (ending != null) ending.forEach(PinDialog::killGroup);
    }

    /** Characters of a line of the dialog's text: some 600 px in the desktop's usual fonts. */
    static final int LINE = 60;

    /** "to sign as A, B and C:" in pieces that a line breaks between: after each name's comma or "and". */
    static List<String> signing(List<String> signers) {
        List<String> each = new ArrayList<>(new java.util.LinkedHashSet<>(signers));
        List<String> pieces = new ArrayList<>(List.of("to sign as"));
        for (int i = 0; i < each.size(); i++) {
            String end = i == each.size() - 1 ? ":" : i == each.size() - 2 ? " and" : ",";
            pieces.add(literal(each.get(i)) + end);
        }
        if (each.isEmpty()) pieces.set(0, "to sign:");
        return pieces;
    }

    /**
     * The pieces on lines of at most {@link #LINE} characters, so that the dialog stays narrower
     * than a small screen: zenity's label does not wrap by itself. A piece longer than a line is
     * broken between its words.
     */
    static String lines(List<String> pieces) {
        List<String> words = new ArrayList<>();
        for (String piece : pieces) {
            if (piece.length() <= LINE) {
                words.add(piece);
                continue;
            }
            StringBuilder part = new StringBuilder();
            for (String word : piece.split(" ")) {
                if (part.length() > 0 && part.length() + 1 + word.length() > LINE) {
                    words.add(part.toString());
                    part.setLength(0);
                }
                if (part.length() > 0) part.append(' ');
                part.append(word);
            }
            words.add(part.toString());
        }
        StringBuilder out = new StringBuilder();
        int line = 0;
        for (String w : words) {
            if (line > 0 && line + 1 + w.length() > LINE) {
                out.append('\n');
                line = 0;
            } else if (line > 0) {
                out.append(' ');
                line++;
            }
            out.append(w);
            line += w.length();
        }
        return out.toString();
    }

    /**
     * A name as zenity's entry label shows it literally: zenity first reads backslash escapes,
     * then takes "_" as a mnemonic mark. Control characters, line ends included, become spaces.
     */
    static String literal(String text) {
        StringBuilder b = new StringBuilder(text.length() + 8);
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c == '\\') b.append("\\\\");
            else if (c == '_') b.append("__");
            else if (Character.isISOControl(c)) b.append(' ');
            else b.append(c);
        }
        return b.toString();
    }

    /** Ends the dialog's process group (its id is the dialog's, as setsid made it), then the dialog. */
    private static void killGroup(Process p) {
        long group = p.pid();
        try {
            Process kill = new ProcessBuilder("kill", "-KILL", "--", "-" + group)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .redirectError(ProcessBuilder.Redirect.DISCARD)
                .start();
            kill.waitFor(5, TimeUnit.SECONDS);
        } catch (IOException e) {
            // No kill program: the descendants below are what can still be found.
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        p.descendants().forEach(ProcessHandle::destroyForcibly);
        p.destroyForcibly();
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
