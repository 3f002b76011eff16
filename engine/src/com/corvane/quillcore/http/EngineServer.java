package com.corvane.quillcore.http;

import com.corvane.quillcore.Deadline;
import com.corvane.quillcore.Refusal;
import com.corvane.quillcore.SignMeta;
import com.corvane.quillcore.SigningService;
import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpsConfigurator;
import com.sun.net.httpserver.HttpsServer;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.GeneralSecurityException;
import java.util.Comparator;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.stream.Stream;

/**
 * The engine's HTTPS endpoints on the loopback address. Requests from web pages (those carrying an
 * Origin header) are refused, bodies are bounded, and every refusal is one line of plain text.
 */
public final class EngineServer {
    /** Endpoint time limits, as the application's client applies them. */
    private static final long SIGN_SECONDS = 300;
    private static final long MULTI_SECONDS = 600;
    private static final long SESSION_SIGN_SECONDS = 180;

    /** How much of a refused request's body is read before the refusal is sent. */
    private static final long DRAIN_LIMIT = 32L << 20;

    private final SigningService service;
    private final long maxPdfBytes;
    private final int maxMetaBytes;
    private HttpsServer server;

    public EngineServer(SigningService service, long maxPdfBytes, int maxMetaBytes) {
        this.service = service;
        this.maxPdfBytes = maxPdfBytes;
        this.maxMetaBytes = maxMetaBytes;
    }

    /** Starts listening; returns the port (the one asked for, or the kernel's choice for 0). */
    public int start(int port) throws IOException, GeneralSecurityException {
        server = HttpsServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 16);
        server.setHttpsConfigurator(new HttpsConfigurator(Tls.freshContext()));
        ExecutorService pool = Executors.newFixedThreadPool(8, r -> {
            Thread t = new Thread(r, "engine-request");
            t.setDaemon(true);
            return t;
        });
        server.setExecutor(pool);
        server.createContext("/", this::handle);
        server.start();
        return server.getAddress().getPort();
    }

    private void handle(HttpExchange ex) throws IOException {
        String path = ex.getRequestURI().getRawPath();
        Path work = null;
        try {
            if (ex.getRequestHeaders().containsKey("Origin")) {
                throw new Refusal(403, "Requests from web pages are not accepted");
            }
            String method = ex.getRequestMethod();
            switch (path) {
                case "/certificates" -> {
                    requireMethod(method, "GET");
                    sendText(ex, 200, "application/json", service.certificatesJson());
                }
                case "/session/end" -> {
                    requireMethod(method, "POST");
                    if (service.endSession(queryToken(ex))) sendText(ex, 200, "text/plain", "Session ended");
                    else throw new Refusal(404, "Unknown or expired signing session");
                }
                case "/sign", "/sign/multi", "/session/start", "/session/sign" -> {
                    requireMethod(method, "POST");
                    work = Files.createTempDirectory("quillcore-",
                        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
                    signing(ex, path, work.toFile());
                }
                default -> throw new Refusal(404, "No such endpoint: " + path);
            }
        } catch (Refusal r) {
            if (r.status() >= 500) {
                System.err.println("quillcore: " + path + " failed: " + r.getMessage());
            }
            drainBody(ex);
            sendText(ex, r.status(), "text/plain", r.getMessage());
        } catch (RuntimeException e) {
            System.err.println("quillcore: " + path + " failed: " + e);
            sendText(ex, 500, "text/plain", "Internal engine error: " + e.getClass().getSimpleName());
        } finally {
            ex.close();
            if (work != null) deleteTree(work);
        }
    }

    private void signing(HttpExchange ex, String path, File work) throws Refusal, IOException {
        String token = path.equals("/session/sign") ? queryToken(ex) : null;
        String length = ex.getRequestHeaders().getFirst("Content-Length");
        if (length != null) {
            try {
                if (Long.parseLong(length.strip()) > maxPdfBytes + maxMetaBytes) {
                    throw new Refusal(413, "The request is larger than the engine accepts");
                }
            } catch (NumberFormatException e) {
                throw Refusal.badRequest("Bad Content-Length");
            }
        }
        MultipartForm form;
        try (InputStream body = ex.getRequestBody()) {
            form = MultipartForm.read(ex.getRequestHeaders().getFirst("Content-Type"), body,
                new File(work, "input.pdf"), maxPdfBytes, maxMetaBytes);
        }
        SignMeta meta = SignMeta.parse(form.meta);
        File signed;
        switch (path) {
            case "/sign" -> signed = service.sign(form.pdf, meta, work, Deadline.in(SIGN_SECONDS));
            case "/sign/multi" -> signed = service.signMulti(form.pdf, meta, work, Deadline.in(MULTI_SECONDS));
            case "/session/start" -> {
                SigningService.Started started = service.startSession(form.pdf, meta, work, Deadline.in(SIGN_SECONDS));
                ex.getResponseHeaders().set("X-Session-Token", started.token());
                signed = started.pdf();
            }
            default -> signed = service.signInSession(token, form.pdf, meta, work, Deadline.in(SESSION_SIGN_SECONDS));
        }
        ex.getResponseHeaders().set("Content-Type", "application/pdf");
        ex.sendResponseHeaders(200, signed.length() == 0 ? -1 : signed.length());
        try (OutputStream out = ex.getResponseBody()) {
            Files.copy(signed.toPath(), out);
        }
    }

    private static void requireMethod(String method, String wanted) throws Refusal {
        if (!wanted.equals(method)) throw new Refusal(405, "Use " + wanted + " for this endpoint");
    }

    private static String queryToken(HttpExchange ex) throws Refusal {
        String query = ex.getRequestURI().getRawQuery();
        if (query != null) {
            for (String pair : query.split("&")) {
                if (pair.startsWith("token=")) {
                    return URLDecoder.decode(pair.substring(6), StandardCharsets.UTF_8);
                }
            }
        }
        throw Refusal.badRequest("The request names no session token");
    }

    /**
     * Reads what is left of a refused request's body, so that the client, still sending, gets the
     * refusal rather than a broken connection. A body past the limit is cut off instead.
     */
    private static void drainBody(HttpExchange ex) {
        byte[] buf = new byte[1 << 16];
        long left = DRAIN_LIMIT;
        try (InputStream in = ex.getRequestBody()) {
            int n;
            while (left > 0 && (n = in.read(buf)) > 0) left -= n;
        } catch (IOException e) {
            // The client has gone.
        }
    }

    private static void sendText(HttpExchange ex, int status, String type, String text) throws IOException {
        byte[] body = text.getBytes(StandardCharsets.UTF_8);
        ex.getResponseHeaders().set("Content-Type", type + "; charset=utf-8");
        try {
            ex.sendResponseHeaders(status, body.length == 0 ? -1 : body.length);
            try (OutputStream out = ex.getResponseBody()) {
                out.write(body);
            }
        } catch (IOException e) {
            // The client has gone; nothing to tell it.
        }
    }

    private static void deleteTree(Path dir) {
        try (Stream<Path> walk = Files.walk(dir)) {
            walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        } catch (IOException e) {
            // Temporary files left behind are removed with the temporary folder.
        }
    }
}
