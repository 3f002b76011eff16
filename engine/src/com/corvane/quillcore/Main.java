package com.corvane.quillcore;

import com.corvane.quillcore.http.EngineServer;
import com.corvane.quillcore.http.WorkFolders;
import com.corvane.quillcore.pdf.StampFonts;
import com.corvane.quillcore.token.PinDialog;
import com.corvane.quillcore.token.Sessions;
import com.corvane.quillcore.token.Tokens;
import java.io.File;
import java.io.IOException;
import java.net.BindException;
import java.nio.file.Path;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;

/**
 * The signing engine: serves the signing protocol over HTTPS on 127.0.0.1.
 *
 * Settings, each a system property or else an environment variable:
 *   signer.port                  SIGNER_PORT              port (default 18899; 0 picks a free one)
 *   signer.pkcs11.module         SIGNER_PKCS11_MODULE     PKCS#11 module (default p11-kit's proxy)
 *   signer.pin.dialog            SIGNER_PIN_DIALOG        PIN dialog program (default zenity)
 *   signer.session.idle.seconds  SIGNER_SESSION_IDLE      idle time that ends a session (default 600)
 *   signer.max.pdf.mb            SIGNER_MAX_PDF_MB        largest PDF accepted (default 1024)
 *   signer.request.seconds       SIGNER_REQUEST_SECONDS   time for a request's headers and body (default 120)
 *   signer.body.silence.seconds  SIGNER_BODY_SILENCE_SECONDS  time a request may send nothing before it is
 *                                                         cut (default 30)
 *   signer.limit.seconds         SIGNER_LIMIT_SECONDS     one time limit for every signing request (tests;
 *                                                         default: the application's, 180 to 600 s)
 *   signer.debug                 SIGNER_DEBUG             "1": failures are logged with their stack trace
 *   signer.watch.stdin           SIGNER_WATCH_STDIN       "1": the engine ends when its standard input
 *                                                         closes: the application that started it holds
 *                                                         the other end of that pipe
 *   signer.parent.window         SIGNER_PARENT_WINDOW     X11 id of the window the PIN dialog belongs to
 *   signer.timing                SIGNER_TIMING            "1": one line per request on standard output with
 *                                                         the milliseconds of each phase (bench/engine)
 *
 * Standard output carries the start and information lines, the first of them the hand-over of
 * the TLS key's pin ("quillcore-key sha256//..."), by which the application that started the
 * engine knows it; standard error carries warnings and errors only. Before that line the engine
 * checks that its libraries are there; when one is not, it prints one line naming it on standard
 * error and exits with status 1. Exit status 98: the port is in use by another program. Each PIN
 * dialog started is named on standard output ("quillcore-dialog PID"): it runs in a session of its
 * own, which the application ends should the engine be killed before it could.
 *
 * However it ends (SIGTERM, its input closing, an exit), the engine first ends its PIN dialogs and
 * the child processes of token modules still loading, and removes its work folder: no dialog stays
 * on screen and no copy of a document stays behind.
 */
public final class Main {
    private static final String[] PROXY_MODULES = {
        "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so", "/usr/lib/aarch64-linux-gnu/p11-kit-proxy.so",
        "/usr/lib64/p11-kit-proxy.so", "/usr/lib/p11-kit-proxy.so"};

    /** Exit status when the port is taken (Linux's EADDRINUSE), which the application tells apart. */
    private static final int PORT_IN_USE = 98;

    private Main() {}

    public static void main(String[] args) {
        // The libraries are looked for while the server starts: opening their jars is a good part of
        // a start, and the key line waits for the answer anyway.
        FutureTask<String> check = new FutureTask<>(Libraries::missing);
        Thread checker = new Thread(check, "library-check");
        checker.setDaemon(true);
        checker.start();
        // Every token signing starts a PIN dialog: vfork, the runtime's default before version 13,
        // starts it without the extra helper program that the default runs first.
        if (System.getProperty("jdk.lang.Process.launchMechanism") == null) {
            System.setProperty("jdk.lang.Process.launchMechanism", "VFORK");
        }
        int port = 0;
        try {
            port = Integer.parseInt(setting("signer.port", "SIGNER_PORT", "18899"));
            String module = setting("signer.pkcs11.module", "SIGNER_PKCS11_MODULE", defaultModule());
            String dialog = setting("signer.pin.dialog", "SIGNER_PIN_DIALOG", "zenity");
            long idle = Long.parseLong(setting("signer.session.idle.seconds", "SIGNER_SESSION_IDLE", "600"));
            long maxPdf = Long.parseLong(setting("signer.max.pdf.mb", "SIGNER_MAX_PDF_MB", "1024")) << 20;

            long requestSeconds = Long.parseLong(setting("signer.request.seconds", "SIGNER_REQUEST_SECONDS", "120"));
            long silence = Long.parseLong(setting("signer.body.silence.seconds", "SIGNER_BODY_SILENCE_SECONDS", "30"));
            boolean traces = "1".equals(setting("signer.debug", "SIGNER_DEBUG", ""));
            long limit = Long.parseLong(setting("signer.limit.seconds", "SIGNER_LIMIT_SECONDS", "0"));
            boolean watchInput = "1".equals(setting("signer.watch.stdin", "SIGNER_WATCH_STDIN", ""));
            String parentWindow = setting("signer.parent.window", "SIGNER_PARENT_WINDOW", "");
            if ("1".equals(setting("signer.timing", "SIGNER_TIMING", ""))) RequestTimes.enable();

            EngineServer.limitRequests(Math.max(1, requestSeconds), 512, Math.max(1, silence));
            WorkFolders folders = WorkFolders.create(Path.of(System.getProperty("java.io.tmpdir")));
            PinDialog pins = new PinDialog(dialog, parentWindow);
            // The JVM runs this on SIGTERM, SIGINT, SIGHUP and System.exit; SIGKILL leaves the folder
            // to the next start.
            Runtime.getRuntime().addShutdownHook(new Thread(() -> {
                Tokens.stopLoading();
                pins.endAll();
                folders.close();
            }, "clean-up"));
            if (watchInput) endWithInput();
            Tokens tokens = new Tokens(module, pins, folders.root());
            Sessions sessions = new Sessions(tokens, Math.max(1, idle) * 1000);
            EngineServer server = new EngineServer(new SigningService(tokens, sessions), maxPdf, 64 << 20, folders,
                traces, limit);
            int bound = server.start(port);
            endIfMissing(check);
            System.out.println("quillcore-key " + server.keyPin());
            System.out.println("quillcore: listening on https://127.0.0.1:" + bound);
            System.out.flush();
            Thread fonts = new Thread(StampFonts::warmUp, "font-warm-up");
            fonts.setDaemon(true);
            fonts.start();
        } catch (BindException e) {
            endIfMissing(check);
            System.err.println("quillcore: cannot start: port " + port + " is in use by another program");
            System.exit(PORT_IN_USE);
        } catch (Exception | LinkageError e) {
            // A missing library may fail the start itself: its one line is the better answer.
            endIfMissing(check);
            System.err.println("quillcore: cannot start: " + e.getMessage());
            System.exit(1);
        }
    }

    /** Ends the engine, with the one line that names them, when libraries are missing. */
    private static void endIfMissing(FutureTask<String> check) {
        String missing;
        try {
            missing = check.get();
        } catch (InterruptedException | ExecutionException e) {
            missing = "quillcore: the libraries could not be checked: " + e.getMessage();
        }
        if (missing != null) {
            System.err.println(missing);
            System.exit(1);
        }
    }

    /**
     * Ends the engine when its standard input closes: the application that started it holds the
     * only writing end, so this happens however the application ends, a kill included.
     */
    private static void endWithInput() {
        Thread watch = new Thread(() -> {
            byte[] buf = new byte[256];
            try {
                while (System.in.read(buf) >= 0) {
                    // Nothing is sent on it; only its end counts.
                }
            } catch (IOException e) {
                // A broken pipe is an end too.
            }
            System.exit(0);  // the clean-up runs as the JVM ends
        }, "application-watch");
        watch.setDaemon(true);
        watch.start();
    }

    private static String setting(String property, String env, String fallback) {
        String v = System.getProperty(property);
        if (v == null || v.isEmpty()) v = System.getenv(env);
        return v == null || v.isEmpty() ? fallback : v;
    }

    private static String defaultModule() {
        for (String m : PROXY_MODULES) {
            if (new File(m).isFile()) return m;
        }
        return PROXY_MODULES[0];
    }
}
