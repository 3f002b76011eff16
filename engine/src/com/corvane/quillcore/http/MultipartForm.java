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
     * The header of the signature image that the description carries, read from its file as the
     * description's parser takes it: its top-level "image_base64" (the last one when the name comes
     * twice; names and text with their escapes undone), decoded as far as the header goes. Null
     * when there is none, the mode draws no image, or it is no image that the header reader knows.
     * A description that the parser refuses may be read any way here: it is refused anyway.
     */
    ImageHeader imageHeader() throws IOException {
        try (Reader r = new BufferedReader(new InputStreamReader(new FileInputStream(meta), StandardCharsets.UTF_8),
                1 << 16)) {
            Scan json = new Scan(r);
            json.space();
            if (json.c != '{') return null;
            json.advance();
            ImageHeader header = null;
            String mode = null;
            while (true) {
                json.space();
                if (json.c != '"') return null;
                String key = json.string().text(NAME_LENGTH);
                json.advance();
                json.space();
                if (json.c != ':') return null;
                json.advance();
                json.space();
                boolean image = "image_base64".equals(key);
                if (json.c == '"') {
                    JsonString value = json.string();
                    if (image) header = ImageHeader.read(Base64.getMimeDecoder().wrap(value));
                    else if ("mode".equals(key)) mode = value.text(NAME_LENGTH);
                    value.skipRest();
                    json.advance();
                } else {
                    if (image) header = null;
                    json.skipValue();
                }
                json.space();
                if (json.c != ',') break;
                json.advance();
            }
            return "dsc".equals(mode) ? null : header;
        }
    }

    /** Longer names and modes than this are none that the reader looks for. */
    private static final int NAME_LENGTH = 32;

    /** The description's JSON, a character at a time: {@code c} is the current one, -1 at the end. */
    private static final class Scan {
        private final Reader r;
        int c;

        Scan(Reader r) throws IOException {
            this.r = r;
            c = r.read();
        }

        void advance() throws IOException {
            c = r.read();
        }

        void space() throws IOException {
            while (c == ' ' || c == '\t' || c == '\n' || c == '\r') advance();
        }

        /** The string that starts at the current quote; once it is read, advance past its end. */
        JsonString string() {
            return new JsonString(r);
        }

        /** Skips a value other than a string (objects and arrays whole, their strings included). */
        void skipValue() throws IOException {
            int depth = 0;
            while (c >= 0) {
                if (c == '"') {
                    string().skipRest();
                } else if (c == '{' || c == '[') {
                    depth++;
                } else if (c == '}' || c == ']') {
                    if (depth == 0) return;
                    depth--;
                } else if (c == ',' && depth == 0) {
                    return;
                }
                advance();
            }
        }
    }

    /**
     * A JSON string's characters up to its closing quote, escapes undone, each as the base64
     * decoder of the parsed text sees it: characters past Latin-1 as '?'.
     */
    private static final class JsonString extends InputStream {
        private final Reader r;
        private boolean ended;

        JsonString(Reader r) {
            this.r = r;
        }

        @Override
        public int read() throws IOException {
            if (ended) return -1;
            int c = r.read();
            if (c == '\\') {
                int e = r.read();
                c = switch (e) {
                    case 'u' -> hex();
                    case 'b' -> '\b';
                    case 'f' -> '\f';
                    case 'n' -> '\n';
                    case 'r' -> '\r';
                    case 't' -> '\t';
                    default -> e;
                };
            } else if (c == '"') {
                c = -1;
            }
            if (c < 0) {
                ended = true;
                return -1;
            }
            return c > 0xff ? '?' : c;
        }

        private int hex() throws IOException {
            int v = 0;
            for (int i = 0; i < 4; i++) {
                int d = Character.digit(r.read(), 16);
                if (d < 0) return '?';
                v = v * 16 + d;
            }
            return v;
        }

        /** Its text, when it is no longer than {@code most} characters; else null. */
        String text(int most) throws IOException {
            StringBuilder out = new StringBuilder();
            for (int c; (c = read()) >= 0; ) {
                if (out.length() == most) {
                    skipRest();
                    return null;
                }
                out.append((char) c);
            }
            return out.toString();
        }

        void skipRest() throws IOException {
            while (read() >= 0) {
                // to the closing quote
            }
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
