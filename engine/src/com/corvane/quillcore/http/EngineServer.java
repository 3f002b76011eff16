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
import java.security.GeneralSecurityException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;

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
    /** How often connections of running requests are looked at for a client that has gone. */
    private static final long CLIENT_WATCH_MILLIS = 500;

    private final SigningService service;
    private final long maxPdfBytes;
    private final int maxMetaBytes;
    private final WorkFolders folders;
    private final boolean traces;
    private final long limitSeconds;
    private HttpsServer server;
    private ClientWatch watch;
    private String keyPin;

    /**
     * {@code traces}: failures are logged with their stack trace, not just one line.
     * {@code limitSeconds}: one time limit for every signing endpoint (tests); 0 keeps the client's.
     */
    public EngineServer(SigningService service, long maxPdfBytes, int maxMetaBytes, WorkFolders folders,
                        boolean traces, long limitSeconds) {
        this.service = service;
        this.maxPdfBytes = maxPdfBytes;
        this.maxMetaBytes = maxMetaBytes;
        this.folders = folders;
        this.traces = traces;
        this.limitSeconds = limitSeconds;
    }

    private Deadline limit(long endpointSeconds) {
        return Deadline.in(limitSeconds > 0 ? limitSeconds : endpointSeconds);
    }

    /**
     * Time limits of the JDK's HTTP server, read once when it is first used, so set before that.
     * A request (headers and body) must arrive within {@code requestSeconds}, so a client that
     * sends a few bytes and stops holds a worker only that long; connections are capped.
     */
    public static void limitRequests(long requestSeconds, int maxConnections) {
        System.setProperty("sun.net.httpserver.maxReqTime", Long.toString(requestSeconds));
        System.setProperty("sun.net.httpserver.timerMillis", "500");
        System.setProperty("jdk.httpserver.maxConnections", Integer.toString(maxConnections));
    }

    /**
     * Starts listening; returns the port (the one asked for, or the kernel's choice for 0). The
     * JDK's server channel is made with SO_REUSEADDR on Linux, so the port can be bound again at
     * once after an earlier engine, whatever its closing connections.
     */
    public int start(int port) throws IOException, GeneralSecurityException {
        Tls.Identity identity = Tls.freshIdentity();
        keyPin = identity.keyPin();
        server = HttpsServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 64);
        server.setHttpsConfigurator(new HttpsConfigurator(identity.context()));
        // A worker per connection that is sending a request: one that stalls holds its own worker
        // until the request time limit, never another client's.
        ExecutorService pool = Executors.newCachedThreadPool(r -> {
            Thread t = new Thread(r, "engine-request");
            t.setDaemon(true);
            return t;
        });
        server.setExecutor(pool);
        server.createContext("/", this::handle);
        int bound = server.getAddress().getPort();
        watch = new ClientWatch(bound, CLIENT_WATCH_MILLIS);
        server.start();
        return bound;
    }

    /** The TLS key's pin, "sha256//" and the base64 SHA-256 of its SubjectPublicKeyInfo. */
    public String keyPin() {
        return keyPin;
    }

    private void handle(HttpExchange ex) {
        String path = ex.getRequestURI().getRawPath();
        Path work = null;
        int client = ex.getRemoteAddress().getPort();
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
                    work = folders.forRequest();
                    signing(ex, path, work.toFile(), client);
                }
                default -> throw new Refusal(404, "No such endpoint: " + path);
            }
        } catch (Refusal r) {
            if (r.status() >= 500) {
                System.err.println("quillcore: " + path + " failed: " + r.getMessage());
            }
            drainBody(ex);
            sendText(ex, r.status(), "text/plain", r.getMessage());
        } catch (Throwable e) {
            // Errors too: a document that overflows the stack or the heap ends this request only.
            Refusal r = failure(e, path);
            sendText(ex, r.status(), "text/plain", r.getMessage());
        } finally {
            watch.end(client);
            ex.close();
            if (work != null) WorkFolders.deleteTree(work);
        }
    }

    /** What the client is told of an unexpected failure; logged in one line. */
    private Refusal failure(Throwable e, String path) {
        Refusal r;
        if (e instanceof StackOverflowError) {
            r = Refusal.unprocessable("The PDF is nested too deeply to be read");
        } else if (e instanceof OutOfMemoryError) {
            r = Refusal.unprocessable("The document or image needs more memory than the signing engine has");
        } else if (e instanceof IOException) {
            r = new Refusal(500, "The request could not be read or answered: " + e.getMessage());
        } else {
            r = new Refusal(500, "Internal engine error: " + e.getClass().getSimpleName());
        }
        System.err.println("quillcore: " + path + " failed: " + e);
        if (traces) e.printStackTrace();
        return r;
    }

    private void signing(HttpExchange ex, String path, File work, int client) throws Refusal, IOException {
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
            // To its end: the request's time limit runs until the whole body is read.
            if (drain(body, DRAIN_LIMIT) < 0) {
                throw Refusal.badRequest("The request goes on after its form");
            }
        }
        // From here the work can take minutes (a PIN typed): it stops when the client goes.
        watch.begin(client);
        SignMeta meta = SignMeta.parse(form.meta);
        File signed;
        switch (path) {
            case "/sign" -> signed = service.sign(form.pdf, meta, work, limit(SIGN_SECONDS));
            case "/sign/multi" -> signed = service.signMulti(form.pdf, meta, work, limit(MULTI_SECONDS));
            case "/session/start" -> {
                SigningService.Started started = service.startSession(form.pdf, meta, work, limit(SIGN_SECONDS));
                ex.getResponseHeaders().set("X-Session-Token", started.token());
                signed = started.pdf();
            }
            default -> signed = service.signInSession(token, form.pdf, meta, work, limit(SESSION_SIGN_SECONDS));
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
        try (InputStream in = ex.getRequestBody()) {
            drain(in, DRAIN_LIMIT);
        } catch (IOException e) {
            // The client has gone.
        }
    }

    /** Reads up to {@code limit} bytes; what is left of the limit, negative when it was exceeded. */
    private static long drain(InputStream in, long limit) throws IOException {
        byte[] buf = new byte[1 << 16];
        long left = limit;
        int n;
        while (left >= 0 && (n = in.read(buf)) >= 0) left -= n;
        return left;
    }

    private static void sendText(HttpExchange ex, int status, String type, String text) {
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
}
