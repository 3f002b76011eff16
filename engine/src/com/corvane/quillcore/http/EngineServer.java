package com.corvane.quillcore.http;

import com.corvane.quillcore.Deadline;
import com.corvane.quillcore.MemoryUse;
import com.corvane.quillcore.Refusal;
import com.corvane.quillcore.RequestTimes;
import com.corvane.quillcore.SignMeta;
import com.corvane.quillcore.SigningService;
import com.corvane.quillcore.pdf.ImageHeader;
import com.corvane.quillcore.pdf.StampFonts;
import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketTimeoutException;
import java.net.StandardSocketOptions;
import java.net.URLDecoder;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.SSLSocketFactory;

/**
 * The engine's HTTPS endpoints on the loopback address, for the user that runs the engine only.
 * Requests from web pages (those carrying an Origin header) are refused, bodies are bounded, and
 * every refusal is one line of plain text. Connections are accepted here, not by the JDK's HTTP
 * server, which counts and reads a connection before its handler could tell whose it is.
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

    /** Memory a signing needs whatever its size: the document's structure, the stamp, the token's work. */
    private static final long SIGNING_BASE_BYTES = 16L << 20;
    /**
     * Memory per byte of the description held in memory (the signature image, base64): read, as
     * text, parsed, decoded, and its pixels drawn into the stamp.
     */
    private static final int DESCRIPTION_FACTOR = 6;
    /**
     * Bytes of the PDF per byte of memory its objects take once read; its streams stay in the
     * file, and what the library buffers goes to temporary files.
     */
    private static final int DOCUMENT_SHARE = 4;

    /** How many waiting connections are taken before their peers are looked up. */
    private static final int ACCEPT_BATCH = 1024;

    private static long requestSeconds = 120;
    private static int maxConnections = 512;
    private static long silenceSeconds = 30;

    private final SigningService service;
    private final long maxPdfBytes;
    private final int maxMetaBytes;
    private final WorkFolders folders;
    private final boolean traces;
    private final long limitSeconds;
    private ServerSocketChannel listener;
    private InetSocketAddress address;
    private SSLSocketFactory sockets;
    private long ownUid;
    private ClientWatch watch;
    private DiskRoom disk;
    private final MemoryGate memory = MemoryGate.forHeap(StampFonts.keptBytes());
    private String keyPin;
    /** Connections of this engine's user being served. */
    private final AtomicInteger open = new AtomicInteger();
    /** When each refused user was last logged, by the accepting thread only. */
    private final Map<Long, Long> refusalLogged = new HashMap<>();
    // A worker per connection: one that stalls holds its own worker until its time limit, never
    // another client's. An idle worker ends after a second, not the usual minute, so the threads
    // of a crowd go with it.
    private final ExecutorService workers = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 1, TimeUnit.SECONDS,
        new SynchronousQueue<>(), r -> {
            Thread t = new Thread(r, "engine-request");
            t.setDaemon(true);
            return t;
        });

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

    private Deadline limit(String path) {
        long endpointSeconds = switch (path) {
            case "/sign/multi" -> MULTI_SECONDS;
            case "/session/sign" -> SESSION_SIGN_SECONDS;
            default -> SIGN_SECONDS;
        };
        return Deadline.in(limitSeconds > 0 ? limitSeconds : endpointSeconds);
    }

    /**
     * Limits of every connection, set before {@link #start}: a request (headers and body) must
     * arrive within {@code requestSeconds}, and its answer be taken within as long, so a client
     * that sends or reads a few bytes and stops holds its worker only that long; the user's
     * connections are capped. A request that sends nothing for {@code silenceSeconds} is cut
     * sooner, and the disk room its body claimed is free again.
     */
    public static void limitRequests(long requestSeconds, int maxConnections, long silenceSeconds) {
        EngineServer.requestSeconds = requestSeconds;
        EngineServer.maxConnections = maxConnections;
        EngineServer.silenceSeconds = silenceSeconds;
    }

    /**
     * Starts listening; returns the port (the one asked for, or the kernel's choice for 0). The
     * port is bound with SO_REUSEADDR, so it can be bound again at once after an earlier engine,
     * whatever its closing connections.
     */
    public int start(int port) throws IOException, GeneralSecurityException {
        Tls.Identity identity = Tls.freshIdentity();
        keyPin = identity.keyPin();
        sockets = identity.context().getSocketFactory();
        listener = ServerSocketChannel.open();
        listener.setOption(StandardSocketOptions.SO_REUSEADDR, true);
        listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 128);
        address = (InetSocketAddress) listener.getLocalAddress();
        ownUid = WorkFolders.uid();
        disk = new DiskRoom(folders.root());
        watch = new ClientWatch(CLIENT_WATCH_MILLIS);
        // Not a daemon: it keeps the engine running.
        new Thread(this::acceptLoop, "engine-accept").start();
        return address.getPort();
    }

    /**
     * Takes the connections that are waiting, all at once, and looks their peers up in one read
     * of the kernel's socket table, so that a flood of connections costs one read per batch.
     */
    private void acceptLoop() {
        List<SocketChannel> batch = new ArrayList<>();
        while (true) {
            try {
                listener.configureBlocking(true);
                batch.add(listener.accept());
                listener.configureBlocking(false);
                for (SocketChannel more; batch.size() < ACCEPT_BATCH && (more = listener.accept()) != null; ) {
                    batch.add(more);
                }
            } catch (IOException e) {
                // Out of descriptors, say: wait for some to be closed rather than spin.
                pause();
            }
            if (!batch.isEmpty()) admit(batch);
            batch.clear();
        }
    }

    /**
     * Serves the connections of this engine's user; closes any other at once, unread, before it
     * counts against the limits.
     */
    private void admit(List<SocketChannel> batch) {
        long accepted = RequestTimes.now();
        Map<SocketChannel, InetSocketAddress> peers = new HashMap<>();
        for (SocketChannel c : batch) {
            try {
                peers.put(c, (InetSocketAddress) c.getRemoteAddress());
            } catch (IOException e) {
                // gone already: refused below
            }
        }
        Map<InetSocketAddress, Long> owners = peerOwners(new HashSet<>(peers.values()));
        for (SocketChannel c : batch) {
            InetSocketAddress peer = peers.get(c);
            Long uid = peer == null ? null : owners.get(peer);
            if (uid == null || ownUid < 0 || uid != ownUid) {
                // Reset, not closed in turn: neither end lingers in the socket table that the
                // next look-up reads.
                try {
                    c.setOption(StandardSocketOptions.SO_LINGER, 0);
                } catch (IOException e) {
                    // closed normally then
                }
                closeQuietly(c);
                refused(uid);
            } else if (open.get() >= maxConnections) {
                closeQuietly(c);
            } else {
                open.incrementAndGet();
                workers.execute(() -> serve(c, accepted));
            }
        }
    }

    /**
     * The owner of each peer's socket: the one at the peer's address whose other end is our port.
     * A socket in TIME_WAIT is no one's and is skipped. The table is read once, and only until
     * every peer is found.
     */
    private Map<InetSocketAddress, Long> peerOwners(Set<InetSocketAddress> peers) {
        Map<InetSocketAddress, Long> owners = new HashMap<>();
        if (peers.isEmpty()) return owners;
        SocketTable.scan(address.getPort(), e -> {
            if (e.remote().equals(address) && !SocketTable.TIME_WAIT.equals(e.state()) && peers.contains(e.local())) {
                owners.put(e.local(), e.uid());
            }
            return owners.size() < peers.size();
        });
        return owners;
    }

    /** Logs refused connections once a minute for each user. */
    private void refused(Long uid) {
        long now = System.nanoTime();
        long key = uid == null ? -1 : uid;
        Long last = refusalLogged.get(key);
        if (last != null && now - last < TimeUnit.MINUTES.toNanos(1)) return;
        refusalLogged.put(key, now);
        System.err.println("quillcore: warning: closed a connection of "
            + (uid == null ? "an unknown user" : "user " + uid) + ": the engine serves only its own user");
    }

    private void serve(SocketChannel channel, long accepted) {
        RequestTimes.begin(accepted);
        RequestTimes.lap(RequestTimes.ACCEPT);
        Cutoff cutoff = new Cutoff(channel, requestSeconds);
        cutoff.start();
        String path = null;
        Exchange ex = null;
        try {
            SSLSocket tls = (SSLSocket) sockets.createSocket(channel.socket(), null, true);
            tls.startHandshake();
            tls.setSoTimeout((int) Math.min(Integer.MAX_VALUE, silenceSeconds * 1000));
            RequestTimes.lap(RequestTimes.TLS);
            ex = new Exchange(tls, channel.socket(), cutoff);
            try {
                ex.readHead();
            } catch (Refusal r) {
                sendText(ex, r.status(), "text/plain", r.getMessage());
                ex.close();
                return;
            } catch (OutOfMemoryError e) {
                sendText(ex, 503, "text/plain", MemoryGate.BUSY);
                ex.close();
                return;
            }
            path = ex.path();
            RequestTimes.lap(RequestTimes.REQUEST);
            handle(ex, cutoff, channel);
        } catch (IOException e) {
            // The client has gone, or sent no request in time.
        } finally {
            cutoff.stop();
            closeQuietly(channel);
            open.decrementAndGet();
            RequestTimes.end(path, ex == null ? 0 : ex.status());
        }
    }

    private static void closeQuietly(SocketChannel c) {
        try {
            c.close();
        } catch (IOException e) {
            // nothing to do
        }
    }

    private static void pause() {
        try {
            Thread.sleep(100);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** The TLS key's pin, "sha256//" and the base64 SHA-256 of its SubjectPublicKeyInfo. */
    public String keyPin() {
        return keyPin;
    }

    private void handle(Exchange ex, Cutoff cutoff, SocketChannel connection) {
        String path = ex.path();
        Path work = null;
        DiskRoom.Claim room = null;
        try {
            if (ex.header("Origin") != null) {
                throw new Refusal(403, "Requests from web pages are not accepted");
            }
            String method = ex.method();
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
                    room = disk.claim();
                    signing(ex, path, work.toFile(), connection, room);
                }
                default -> throw new Refusal(404, "No such endpoint: " + path);
            }
        } catch (Refusal r) {
            // A full disk only when a write of this signing met it, wherever that was wrapped.
            if (r.status() != 507 && DiskRoom.ranOut(r)) {
                System.err.println("quillcore: " + path + " met a full disk: " + r.getMessage());
                r = new Refusal(507, DiskRoom.FULL);
            }
            if (r.status() >= 500) {
                System.err.println("quillcore: " + path + " failed: " + r.getMessage());
            }
            // The answer first: a client that reads while it sends learns at once, and one that
            // sends to its end is read to it (within bounds) so that the answer is not lost.
            sendText(ex, r.status(), "text/plain", r.getMessage());
            drainBody(ex);
        } catch (Throwable e) {
            // Errors too: a document that overflows the stack or the heap ends this request only.
            Refusal r = failure(e, path, cutoff);
            sendText(ex, r.status(), "text/plain", r.getMessage());
        } finally {
            ex.close();
            if (work != null) WorkFolders.deleteTree(work);
            // Only once its files are gone: until then the body takes its room on the disk.
            if (room != null) room.close();
        }
    }

    /** What the client is told of an unexpected failure; logged in one line. */
    private Refusal failure(Throwable e, String path, Cutoff cutoff) {
        Refusal r;
        if (cutoff.wasCut()) {
            System.err.println("quillcore: " + path + " failed: the client did not send its request or take its answer"
                + " within " + cutoff.seconds() + " s");
            return new Refusal(408, "The request was not sent or its answer not taken in time");
        }
        if (e instanceof SocketTimeoutException) {
            System.err.println("quillcore: " + path + " failed: nothing of the request arrived for " + silenceSeconds
                + " s");
            return new Refusal(408, "The request stopped arriving: nothing of it came for " + silenceSeconds + " s");
        }
        if (e instanceof StackOverflowError) {
            r = Refusal.unprocessable("The PDF is nested too deeply to be read");
        } else if (MemoryUse.shortOf(e)) {
            // Admission keeps this rare; when it happens, another try may well succeed.
            r = new Refusal(503, MemoryGate.BUSY);
        } else if (e instanceof Exchange.Malformed) {
            r = Refusal.badRequest("The request's body is malformed: " + e.getMessage());
        } else if (e instanceof IOException) {
            r = new Refusal(500, "The request could not be read or answered: " + e.getMessage());
        } else {
            r = new Refusal(500, "Internal engine error: " + e.getClass().getSimpleName());
        }
        if (DiskRoom.ranOut(e)) r = new Refusal(507, DiskRoom.FULL);
        System.err.println("quillcore: " + path + " failed: " + e);
        if (traces) e.printStackTrace();
        return r;
    }

    private void signing(Exchange ex, String path, File work, SocketChannel connection, DiskRoom.Claim room)
            throws Refusal, IOException {
        String token = path.equals("/session/sign") ? queryToken(ex) : null;
        String length = ex.header("Content-Length");
        if (length != null && Long.parseLong(length) > maxPdfBytes + maxMetaBytes) {
            throw new Refusal(413, "The PDF and the signature image are larger than the signing engine accepts (at most "
                + MultipartForm.megabytes(maxPdfBytes) + " and " + MultipartForm.megabytes(maxMetaBytes / 4 * 3) + ")");
        }
        // Refused before a byte of it is read when the disk has no room for it now.
        if (length != null) room.expect(Long.parseLong(length));
        Deadline deadline = limit(path);
        // The body goes to files as it arrives, unadmitted: a client that sends slowly, or stops,
        // holds only its buffers, never memory that others wait for.
        MultipartForm form;
        try (InputStream body = room.counted(ex.requestBody())) {
            form = MultipartForm.read(ex.header("Content-Type"), body, new File(work, "input.pdf"),
                new File(work, "meta.json"), maxPdfBytes, maxMetaBytes);
            // To its end: the request's time limit runs until the whole body is read.
            if (drain(body, DRAIN_LIMIT) < 0) {
                throw Refusal.badRequest("The request goes on after its form");
            }
        } catch (DiskRoom.Full full) {
            throw full.refusal;
        }
        RequestTimes.lap(RequestTimes.REQUEST);
        Map<String, Long> fonts = StampFonts.needFor(form.metaCharacters());
        long need = SIGNING_BASE_BYTES + DESCRIPTION_FACTOR * form.meta.length() + form.pdf.length() / DOCUMENT_SHARE
            + fonts.values().stream().mapToLong(Long::longValue).sum();
        // An image is counted by its pixels, read from its header: a small file may hold many. Read
        // from the description's text here, so that one too large is refused before its turn.
        ImageHeader image = form.imageHeader();
        long imageBytes = image == null ? 0 : image.memoryBytes;
        if (need + imageBytes > memory.budget() && imageBytes > 0) throw tooManyPixels(image, memory.budget() - need);
        File signed;
        // Watched from the wait for memory on: a client that hangs up leaves its place in line.
        ClientWatch.Watched watched = watch.begin(connection);
        try (MemoryGate.Ticket admitted = memory.admit(need + imageBytes, fonts.keySet(), deadline)) {
            MemoryUse.use(admitted);
            try {
                SignMeta meta = SignMeta.parse(form.metaText());
                countDrawnImage(meta, need, imageBytes, admitted);
                signed = sign(path, token, meta, form.pdf, work, ex, deadline);
            } catch (Throwable e) {
                // A stamp image whose embedding met a full disk reaches here as a lack of memory.
                if (DiskRoom.ranOut(e)) {
                    System.err.println("quillcore: " + path + " met a full disk: " + DiskRoom.write(e));
                    throw new Refusal(507, DiskRoom.FULL, e);
                }
                if (!MemoryUse.shortOf(e)) throw e;
                System.err.println("quillcore: " + path + " ran short of memory: " + e);
                if (traces) e.printStackTrace();
                // Alone and still short of memory: the request is too large for the engine at all.
                if (memory.onlyHolder(admitted)) {
                    throw Refusal.unprocessable("The document or image needs more memory than the signing engine has");
                }
                throw new Refusal(503, MemoryGate.BUSY);
            } finally {
                MemoryUse.use(null);
            }
        } finally {
            watched.close();
        }
        ex.setResponseHeader("Content-Type", "application/pdf");
        ex.sendResponseHeaders(200, signed.length() == 0 ? -1 : signed.length());
        try (OutputStream out = ex.responseBody()) {
            Files.copy(signed.toPath(), out);
        }
    }

    /** An image that the engine could not hold even alone: its size and the largest of its kind that fits. */
    private static Refusal tooManyPixels(ImageHeader image, long room) {
        long most = room <= 0 ? 0 : (long) ((double) room / image.memoryBytes * image.pixels());
        long side = (long) Math.sqrt((double) most);
        String text = "The signature image is " + image.width + " \u00d7 " + image.height
            + " pixels, more than the signing engine has memory for";
        // An engine with next to no memory (a test's) has no size worth naming.
        if (side < 100) return Refusal.unprocessable(text);
        String largest = most >= 2_000_000 ? (most / 1_000_000) + " million" : String.format("%,d", most);
        return Refusal.unprocessable(text + ": choose an image of at most " + largest + " pixels (such as " + side
            + " \u00d7 " + side + ")");
    }

    /**
     * The image that the stamp will decode, read from the parsed description: refused when its
     * data is shorter than its size (embedded as it is, it would claim pixels it does not hold),
     * and its memory taken when the count from the description's text fell short of it.
     */
    private void countDrawnImage(SignMeta meta, long need, long counted, MemoryGate.Ticket admitted)
            throws Refusal, IOException {
        if (!meta.wantsImage() || meta.image.length == 0) return;
        ImageHeader image = ImageHeader.readWhole(new ByteArrayInputStream(meta.image));
        // Not an image the header reader knows: the stamp's own reading refuses it.
        if (image == null) return;
        if (image.dataShort) {
            throw Refusal.unprocessable("The signature image is damaged: its pixel data is shorter than its "
                + image.width + " \u00d7 " + image.height + " pixels need");
        }
        if (image.memoryBytes <= counted) return;
        if (need + image.memoryBytes > memory.budget()) throw tooManyPixels(image, memory.budget() - need);
        admitted.grow(image.memoryBytes - counted);
    }

    /** The work itself, which can take minutes (a PIN typed): it stops when the client hangs up. */
    private File sign(String path, String token, SignMeta meta, File pdf, File work, Exchange ex, Deadline deadline)
            throws Refusal {
        return switch (path) {
            case "/sign" -> service.sign(pdf, meta, work, deadline);
            case "/sign/multi" -> service.signMulti(pdf, meta, work, deadline);
            case "/session/start" -> {
                SigningService.Started started = service.startSession(pdf, meta, work, deadline);
                ex.setResponseHeader("X-Session-Token", started.token());
                yield started.pdf();
            }
            default -> service.signInSession(token, pdf, meta, work, deadline);
        };
    }

    private static void requireMethod(String method, String wanted) throws Refusal {
        if (!wanted.equals(method)) throw new Refusal(405, "Use " + wanted + " for this endpoint");
    }

    private static String queryToken(Exchange ex) throws Refusal {
        String query = ex.query();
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
     * refusal rather than a broken connection. A body past the limit is cut off instead, and one
     * that the client holds back until it is asked for is not waited for.
     */
    private static void drainBody(Exchange ex) {
        try (InputStream in = ex.requestBody()) {
            if (ex.bodyWithheld()) return;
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

    private static void sendText(Exchange ex, int status, String type, String text) {
        byte[] body = text.getBytes(StandardCharsets.UTF_8);
        ex.setResponseHeader("Content-Type", type + "; charset=utf-8");
        try {
            ex.sendResponseHeaders(status, body.length == 0 ? -1 : body.length);
            try (OutputStream out = ex.responseBody()) {
                out.write(body);
            }
        } catch (IOException e) {
            // The client has gone; nothing to tell it.
        }
    }
}
