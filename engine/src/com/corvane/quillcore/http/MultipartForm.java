package com.corvane.quillcore.http;

import com.corvane.quillcore.Refusal;
import java.io.BufferedOutputStream;
import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.Reader;
import com.corvane.quillcore.pdf.ImageHeader;
import java.util.Base64;
import java.util.BitSet;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Locale;

/**
 * Reads the signing form as it streams in: parts "pdf" and "meta" each into a file, within its
 * limit, so that a request whose body is still arriving holds no more than its buffers on the heap.
 */
final class MultipartForm {
    final File pdf;
    final File meta;
    private boolean sawMeta;

    private final byte[] delimiter;
    private final InputStream in;
    private final byte[] buf = new byte[1 << 16];
    private int start;
    private int end;
    private boolean eof;

    private MultipartForm(InputStream in, String boundary, File pdf, File meta) {
        this.in = in;
        this.pdf = pdf;
        this.meta = meta;
        this.delimiter = ("\r\n--" + boundary).getBytes(StandardCharsets.ISO_8859_1);
    }

    static MultipartForm read(String contentType, InputStream in, File pdf, File meta, long pdfLimit, int metaLimit)
            throws Refusal, IOException {
        String boundary = boundaryOf(contentType);
        MultipartForm form = new MultipartForm(in, boundary, pdf, meta);
        form.parse(pdfLimit, metaLimit);
        return form;
    }

    /** A limit in whole megabytes, as the user's file manager counts them. */
    static String megabytes(long bytes) {
        return (bytes >> 20) + " MB";
    }

    private static String boundaryOf(String contentType) throws Refusal {
        if (contentType == null || !contentType.toLowerCase(Locale.ROOT).startsWith("multipart/form-data")) {
            throw Refusal.badRequest("The request is not a multipart form");
        }
        for (String param : contentType.split(";")) {
            String p = param.strip();
            if (p.toLowerCase(Locale.ROOT).startsWith("boundary=")) {
                String b = p.substring("boundary=".length());
                if (b.length() >= 2 && b.startsWith("\"") && b.endsWith("\"")) b = b.substring(1, b.length() - 1);
                if (!b.isEmpty() && b.length() <= 200) return b;
            }
        }
        throw Refusal.badRequest("The multipart form has no boundary");
    }

    private void parse(long pdfLimit, int metaLimit) throws Refusal, IOException {
        // The body starts with the first delimiter (without the CR LF in front of it).
        fill(delimiter.length);
        if (!matchesAt(start, 2)) throw Refusal.badRequest("The multipart form does not start with its boundary");
        start += delimiter.length - 2;
        boolean sawPdf = false;
        while (true) {
            fill(2);
            if (end - start >= 2 && buf[start] == '-' && buf[start + 1] == '-') break;
            skipLineEnd();
            String name = readPartHeaders();
            if ("pdf".equals(name) && !sawPdf) {
                sawPdf = true;
                try (OutputStream out = new BufferedOutputStream(new FileOutputStream(pdf), 1 << 16)) {
                    copyPart(out, pdfLimit, "The PDF is larger than the signing engine accepts (at most "
                        + megabytes(pdfLimit) + ")");
                }
            } else if ("meta".equals(name) && !sawMeta) {
                sawMeta = true;
                try (OutputStream out = new BufferedOutputStream(new FileOutputStream(meta), 1 << 16)) {
                    // The description is the image, base64, and a few short texts.
                    copyPart(out, metaLimit, "The signature image is larger than the signing engine accepts (at most "
                        + megabytes(metaLimit / 4 * 3) + ")");
                }
            } else {
                throw Refusal.badRequest("Unexpected part in the form: " + (name == null ? "(no name)" : name));
            }
        }
        if (!sawPdf) throw Refusal.badRequest("The form has no part \"pdf\"");
        if (!sawMeta) throw Refusal.badRequest("The form has no part \"meta\"");
    }

    private void skipLineEnd() throws Refusal, IOException {
        fill(2);
        if (end - start < 2 || buf[start] != '\r' || buf[start + 1] != '\n') {
            throw Refusal.badRequest("The multipart form is malformed");
        }
        start += 2;
    }

    /** Reads the part's header lines up to the empty line; returns the part's name. */
    private String readPartHeaders() throws Refusal, IOException {
        String name = null;
        int total = 0;
        while (true) {
            StringBuilder line = new StringBuilder();
            while (true) {
                fill(1);
                if (start >= end) throw Refusal.badRequest("The multipart form ends inside a part's headers");
                byte b = buf[start++];
                if (++total > 8192) throw Refusal.badRequest("A part's headers are too long");
                if (b == '\n') break;
                if (b != '\r') line.append((char) (b & 0xff));
            }
            if (line.length() == 0) return name;
            String header = new String(line.toString().getBytes(StandardCharsets.ISO_8859_1), StandardCharsets.UTF_8);
            int colon = header.indexOf(':');
            if (colon > 0 && header.substring(0, colon).strip().equalsIgnoreCase("content-disposition")) {
                for (String param : header.substring(colon + 1).split(";")) {
                    String p = param.strip();
                    if (p.startsWith("name=")) {
                        String v = p.substring(5);
                        if (v.length() >= 2 && v.startsWith("\"") && v.endsWith("\"")) v = v.substring(1, v.length() - 1);
                        name = v;
                    }
                }
            }
        }
    }

    /** Copies the part's body up to the next delimiter, which it consumes. */
    private void copyPart(OutputStream out, long limit, String tooLarge) throws Refusal, IOException {
        long written = 0;
        while (true) {
            fill(delimiter.length);
            int found = indexOfDelimiter();
            int upTo = found >= 0 ? found : Math.max(start, end - delimiter.length + 1);
            if (eof && found < 0 && end - start < delimiter.length) {
                throw Refusal.badRequest("The multipart form ends inside a part");
            }
            written += upTo - start;
            if (written > limit) throw new Refusal(413, tooLarge);
            out.write(buf, start, upTo - start);
            start = upTo;
            if (found >= 0) {
                start += delimiter.length;
                return;
            }
        }
    }

    private int indexOfDelimiter() {
        outer:
        for (int i = start; i + delimiter.length <= end; i++) {
            if (buf[i] != delimiter[0]) continue;
            for (int k = 1; k < delimiter.length; k++) {
                if (buf[i + k] != delimiter[k]) continue outer;
            }
            return i;
        }
        return -1;
    }

    private boolean matchesAt(int at, int from) {
        for (int k = from; k < delimiter.length; k++) {
            if (at + k - from >= end || buf[at + k - from] != delimiter[k]) return false;
        }
        return true;
    }

    /** Makes at least {@code want} bytes available unless the body ends first. */
    private void fill(int want) throws IOException {
        if (end - start >= want || eof) return;
        if (start > 0) {
            System.arraycopy(buf, start, buf, 0, end - start);
            end -= start;
            start = 0;
        }
        while (end - start < want && !eof) {
            int n = in.read(buf, end, buf.length - end);
            if (n < 0) eof = true;
            else end += n;
        }
    }

    /** The description's text, read once the request is admitted (bytes that are not UTF-8 replaced). */
    String metaText() throws IOException {
        // Through a plain stream: NIO's file reads go through a direct buffer of the whole size,
        // which each worker thread then keeps, and many large descriptions fill the direct memory.
        try (FileInputStream in = new FileInputStream(meta)) {
            return new String(in.readAllBytes(), StandardCharsets.UTF_8);
        }
    }

    /**
     * The header of the signature image that the description carries (its top-level
     * "image_base64"), decoded from its file as far as the header goes; null when there is none or
     * it is no image that the header reader knows.
     */
    ImageHeader imageHeader() throws IOException {
        try (Reader r = new BufferedReader(new InputStreamReader(new FileInputStream(meta), StandardCharsets.UTF_8),
                1 << 16)) {
            int depth = 0;
            String key = null;
            StringBuilder last = null;
            for (int c; (c = r.read()) >= 0; ) {
                if (c == '"') {
                    if (depth == 1 && "image_base64".equals(key)) {
                        return ImageHeader.read(Base64.getMimeDecoder().wrap(new JsonString(r)));
                    }
                    last = new StringBuilder();
                    for (int k; (k = r.read()) != '"'; ) {
                        if (k < 0) return null;
                        if (k == '\\') k = r.read();
                        if (last.length() < 32) last.append((char) k);
                    }
                } else if (c == '{' || c == '[') {
                    depth++;
                } else if (c == '}' || c == ']') {
                    depth--;
                } else if (c == ':' && depth == 1) {
                    key = last == null ? null : last.toString();
                } else if (c == ',') {
                    key = null;
                }
            }
        }
        return null;
    }

    /** A JSON string's characters up to its closing quote, escapes of "/" undone, others dropped. */
    private static final class JsonString extends InputStream {
        private final Reader r;
        private boolean ended;

        JsonString(Reader r) {
            this.r = r;
        }

        @Override
        public int read() throws IOException {
            while (!ended) {
                int c = r.read();
                if (c < 0 || c == '"') {
                    ended = true;
                } else if (c == '\\') {
                    if (r.read() == '/') return '/';
                } else {
                    return c & 0xff;
                }
            }
            return -1;
        }
    }

    /**
     * The characters that the description's texts hold beyond ASCII, JSON escapes decoded, read
     * from its file: what the stamp may have to draw, known before the description is parsed.
     */
    BitSet metaCharacters() throws IOException {
        BitSet out = new BitSet();
        try (Reader r = new BufferedReader(new InputStreamReader(new FileInputStream(meta), StandardCharsets.UTF_8),
                1 << 16)) {
            int high = -1;
            for (int c; (c = r.read()) >= 0; ) {
                if (c == '\\') {
                    c = r.read();
                    if (c != 'u') continue;
                    c = 0;
                    for (int i = 0; i < 4 && c >= 0; i++) {
                        int d = Character.digit(r.read(), 16);
                        c = d < 0 ? -1 : c * 16 + d;
                    }
                    if (c < 0) continue;
                }
                if (Character.isHighSurrogate((char) c)) {
                    high = c;
                    continue;
                }
                if (high >= 0 && Character.isLowSurrogate((char) c)) c = Character.toCodePoint((char) high, (char) c);
                high = -1;
                if (c > 0x7f) out.set(c);
            }
        }
        return out;
    }
}
