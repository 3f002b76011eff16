package com.corvane.quillcore.http;

import com.corvane.quillcore.Refusal;
import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.net.URI;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;

/**
 * One HTTP/1.1 request on a connection and its answer; the connection ends with the answer. The
 * request's time limit runs until its body has been read to its end, the answer's from its first
 * line until the connection is closed.
 */
final class Exchange {
    private static final int MAX_HEAD = 64 << 10;
    private static final int MAX_LINE = 8 << 10;
    private static final String STRAY_CR_OR_NUL = "The request's head holds a NUL or a CR outside a line's end";
    /**
     * Headers that a request has once at most: framing read two ways is how a request is smuggled
     * past whoever reads it the other way, and so is a target named twice.
     */
    private static final Set<String> SINGLE = new TreeSet<>(String.CASE_INSENSITIVE_ORDER);

    static {
        SINGLE.addAll(List.of("Content-Length", "Transfer-Encoding", "Host"));
    }

    /** A request body whose framing is broken: the request is bad, not the connection. */
    static final class Malformed extends IOException {
        private static final long serialVersionUID = 1L;

        Malformed(String message) {
            super(message);
        }
    }

    private final Socket socket;
    private final Socket plain;
    private final InputStream in;
    private final OutputStream out;
    private final Cutoff cutoff;
    private final Map<String, String> headers = new TreeMap<>(String.CASE_INSENSITIVE_ORDER);
    private final Map<String, String> responseHeaders = new LinkedHashMap<>();
    private String method;
    private URI uri;
    private InputStream body = new Fixed(0);
    private Bounded answer;
    private boolean continueDue;
    private int status;

    /** The exchange on {@code socket}, the TLS layer over the connection {@code plain}. */
    Exchange(Socket socket, Socket plain, Cutoff cutoff) throws IOException {
        this.socket = socket;
        this.plain = plain;
        this.in = new BufferedInputStream(socket.getInputStream(), 1 << 16);
        this.out = socket.getOutputStream();
        this.cutoff = cutoff;
    }

    /** Reads the request line and headers; a request that is not well-formed is refused. */
    void readHead() throws IOException, Refusal {
        String[] request = headLine().split(" ", -1);
        if (request.length != 3 || !(request[2].equals("HTTP/1.1") || request[2].equals("HTTP/1.0"))
                || !request[1].startsWith("/")) {
            throw Refusal.badRequest("Not an HTTP/1.1 request");
        }
        method = request[0];
        try {
            uri = new URI(request[1]);
        } catch (URISyntaxException e) {
            throw Refusal.badRequest("Bad request target");
        }
        int size = 0;
        for (String h; !(h = headLine()).isEmpty(); ) {
            size += h.length();
            int colon = h.indexOf(':');
            if (size > MAX_HEAD) throw new Refusal(431, "The request's headers are too large");
            if (colon <= 0 || h.substring(0, colon).contains(" ")) throw Refusal.badRequest("Bad header line");
            String name = h.substring(0, colon);
            if (headers.putIfAbsent(name, h.substring(colon + 1).strip()) != null && SINGLE.contains(name)) {
                throw Refusal.badRequest("The request has more than one " + name + " header");
            }
        }
        boolean http10 = request[2].equals("HTTP/1.0");
        if (!http10 && headers.get("Host") == null) throw Refusal.badRequest("The request has no Host header");
        String coding = headers.get("Transfer-Encoding");
        String length = headers.get("Content-Length");
        boolean none = true;
        if (coding != null && http10) {
            // HTTP/1.0 has no transfer codings: a body framed by one is read differently elsewhere.
            throw Refusal.badRequest("An HTTP/1.0 request cannot have a Transfer-Encoding");
        } else if (coding != null && length != null) {
            throw Refusal.badRequest("The request has both Transfer-Encoding and Content-Length");
        } else if (coding != null) {
            none = false;
            if (!coding.equalsIgnoreCase("chunked")) throw new Refusal(501, "Unsupported transfer coding: " + coding);
            body = new Chunked();
        } else if (length != null) {
            long n = length.matches("[0-9]{1,18}") ? Long.parseLong(length) : -1;
            if (n < 0) throw Refusal.badRequest("Bad Content-Length");
            none = n == 0;
            body = new Fixed(n);
        }
        continueDue = "100-continue".equalsIgnoreCase(headers.get("Expect"));
        // No body: the request has arrived.
        if (none) cutoff.stop();
    }

    String method() {
        return method;
    }

    String path() {
        return uri.getRawPath();
    }

    String query() {
        return uri.getRawQuery();
    }

    String header(String name) {
        return headers.get(name);
    }

    /**
     * Whether the client still waits to be told to send its body: it asked to be, was not, and
     * has sent nothing of it. Once answered, it is not told to send: the answer and the close
     * are all it gets, at once.
     */
    boolean bodyWithheld() throws IOException {
        return continueDue && in.available() == 0 && plain.getInputStream().available() == 0;
    }

    /** The request's body; closing it leaves the connection open. */
    InputStream requestBody() {
        return body;
    }

    void setResponseHeader(String name, String value) {
        responseHeaders.put(name, value);
    }

    /** Sends the status line and headers; {@code length} bytes of body follow (-1: none). */
    void sendResponseHeaders(int status, long length) throws IOException {
        if (answer != null) throw new IOException("The answer has been sent");
        this.status = status;
        cutoff.start();
        long n = Math.max(0, length);
        StringBuilder head = new StringBuilder("HTTP/1.1 ").append(status).append(' ').append(reason(status))
            .append("\r\n");
        responseHeaders.forEach((k, v) -> head.append(k).append(": ").append(v).append("\r\n"));
        head.append("Content-Length: ").append(n).append("\r\nConnection: close\r\n\r\n");
        answer = new Bounded(new BufferedOutputStream(out, 1 << 16), n);
        answer.out.write(head.toString().getBytes(StandardCharsets.ISO_8859_1));
    }

    /** The answer's status; 0 before one was sent. */
    int status() {
        return status;
    }

    OutputStream responseBody() throws IOException {
        if (answer == null) throw new IOException("No answer has been started");
        return answer;
    }

    /**
     * Sends what is left of the answer and closes the connection, both within the answer's time
     * limit (a client that reads nothing blocks the TLS close too).
     */
    void close() {
        cutoff.startIfStopped();
        try {
            if (answer != null) answer.out.flush();
        } catch (IOException e) {
            // the client has gone
        }
        try {
            socket.close();
        } catch (IOException e) {
            // the same
        }
        cutoff.stop();
    }

    /**
     * A line of the request's head. A NUL or a CR other than the line's end is refused: readers
     * that take either for the end of a line or of a value see another request than this one.
     */
    private String headLine() throws IOException, Refusal {
        String s = line(MAX_LINE);
        if (s.indexOf('\0') >= 0) throw Refusal.badRequest(STRAY_CR_OR_NUL);
        return s;
    }

    /**
     * A line up to its LF, or CR LF. A CR followed by anything else is refused as soon as that
     * byte arrives: a client that ends its lines with CR alone would otherwise wait for an LF
     * that never comes, until its time limit.
     */
    private String line(int max) throws IOException, Refusal {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        int c;
        while ((c = in.read()) != '\n') {
            if (c < 0) throw new IOException("The client closed the connection");
            if (c == '\r') {
                c = in.read();
                if (c == '\n') break;
                if (c < 0) throw new IOException("The client closed the connection");
                throw Refusal.badRequest(STRAY_CR_OR_NUL);
            }
            if (line.size() >= max) throw new Refusal(431, "A request line or header is too long");
            line.write(c);
        }
        return line.toString(StandardCharsets.ISO_8859_1);
    }

    private void bodyStarts() throws IOException {
        if (continueDue) {
            continueDue = false;
            // After the final answer, the client is no longer waiting for leave to send.
            if (answer != null) return;
            out.write("HTTP/1.1 100 Continue\r\n\r\n".getBytes(StandardCharsets.ISO_8859_1));
            out.flush();
        }
    }

    /** A body of a known length. */
    private final class Fixed extends InputStream {
        private long left;

        Fixed(long length) {
            left = length;
        }

        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            return read(one, 0, 1) < 0 ? -1 : one[0] & 0xff;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            if (left == 0) return -1;
            bodyStarts();
            int n = in.read(b, off, (int) Math.min(len, left));
            if (n < 0) throw new IOException("The request ended before its body");
            left -= n;
            if (left == 0) cutoff.stop();
            return n;
        }
    }

    /** A body in chunks, each after its length in hexadecimal. */
    private final class Chunked extends InputStream {
        private long left;
        private boolean ended;

        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            return read(one, 0, 1) < 0 ? -1 : one[0] & 0xff;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            if (ended) return -1;
            bodyStarts();
            if (left == 0) {
                left = chunkSize();
                if (left == 0) {
                    try {
                        while (!line(MAX_LINE).isEmpty()) {
                            // trailer fields, not used
                        }
                    } catch (Refusal e) {
                        throw new Malformed("A trailer line of the chunked body is too long or holds a stray CR");
                    }
                    ended = true;
                    cutoff.stop();
                    return -1;
                }
            }
            int n = in.read(b, off, (int) Math.min(len, left));
            if (n < 0) throw new IOException("The request ended within a chunk");
            left -= n;
            if (left == 0 && (in.read() != '\r' || in.read() != '\n')) {
                throw new Malformed("A chunk of the body does not end where its size says");
            }
            return n;
        }

        /** The next chunk's size: hexadecimal digits, then perhaps extensions after ';'. */
        private long chunkSize() throws IOException {
            String line;
            try {
                line = line(MAX_LINE);
            } catch (Refusal e) {
                throw new Malformed("A chunk size line is too long or holds a stray CR");
            }
            int semicolon = line.indexOf(';');
            String digits = (semicolon < 0 ? line : line.substring(0, semicolon)).strip().replaceFirst("^0+(?=.)", "");
            // Fifteen digits at most: no size overflows, and no chunk could be that large anyway.
            if (!digits.matches("[0-9A-Fa-f]{1,15}")) throw new Malformed("Bad chunk size in the body");
            return Long.parseLong(digits, 16);
        }
    }

    /** The answer's body, no longer than its announced length. */
    private static final class Bounded extends OutputStream {
        private final OutputStream out;
        private long left;

        Bounded(OutputStream out, long length) {
            this.out = out;
            this.left = length;
        }

        @Override
        public void write(int b) throws IOException {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] b, int off, int len) throws IOException {
            if (len > left) throw new IOException("The answer is longer than announced");
            out.write(b, off, len);
            left -= len;
        }

        @Override
        public void flush() throws IOException {
            out.flush();
        }

        @Override
        public void close() throws IOException {
            out.flush();
        }
    }

    private static String reason(int status) {
        return switch (status) {
            case 200 -> "OK";
            case 400 -> "Bad Request";
            case 401 -> "Unauthorized";
            case 403 -> "Forbidden";
            case 404 -> "Not Found";
            case 405 -> "Method Not Allowed";
            case 408 -> "Request Timeout";
            case 409 -> "Conflict";
            case 413 -> "Content Too Large";
            case 422 -> "Unprocessable Content";
            case 431 -> "Request Header Fields Too Large";
            case 500 -> "Internal Server Error";
            case 501 -> "Not Implemented";
            case 502 -> "Bad Gateway";
            case 503 -> "Service Unavailable";
            case 507 -> "Insufficient Storage";
            default -> status < 500 ? "Client Error" : "Server Error";
        };
    }
}
