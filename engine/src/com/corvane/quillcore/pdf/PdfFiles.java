package com.corvane.quillcore.pdf;

import com.corvane.quillcore.MemoryUse;
import com.corvane.quillcore.Refusal;
import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.StandardOpenOption;
import java.util.List;
import java.util.logging.Level;
import java.util.logging.Logger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.imageio.ImageIO;
import org.apache.pdfbox.io.MemoryUsageSetting;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.encryption.InvalidPasswordException;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;

/** Opens request documents with their streams buffered in temporary files, not on the heap. */
public final class PdfFiles {
    /**
     * The library's own messages (odd fonts, damaged objects it repairs or gives up on, with their
     * stack traces) are not the user's concern: a document it cannot use is refused in one line.
     * Set here, before the first document, rather than at start: the logging set-up is slow to load.
     * Held so that the levels stay: the logging keeps loggers only while someone refers to them.
     */
    private static final List<Logger> QUIET = List.of(quiet("org.apache.pdfbox"), quiet("org.apache.fontbox"));

    /** Readers look for the header within the first kilobyte. */
    private static final int HEADER_WINDOW = 1024;
    /** Where the last startxref is looked for: before the document's end. */
    private static final int TAIL_WINDOW = 4096;
    /**
     * The blocks in which the end is looked for, from the file's end backwards: small, since the
     * end is nearly always in the last one, and the search costs the more digits a block holds
     * (a cross-reference table is all digits).
     */
    private static final int END_BLOCK = 1 << 10;
    private static final int END_OVERLAP = 256;
    /** A document's end (group 1), or what only a document's body holds. */
    private static final Pattern END_OR_BODY = Pattern.compile(
        "(%%EOF|startxref\\s+\\d{1,15})|\\d+\\s+\\d+\\s+obj\\b|\\bendobj\\b|\\bendstream\\b|\\bxref\\b|\\btrailer\\b");
    private static final Pattern STARTXREF = Pattern.compile("startxref\\s+(\\d{1,15})");
    private static final Pattern XREF_STREAM = Pattern.compile("\\d+\\s+\\d+\\s+obj\\b");
    static {
        // Image decoders would buffer into the shared temporary folder, outside the request's.
        ImageIO.setUseCache(false);
    }

    private PdfFiles() {}

    private static Logger quiet(String name) {
        Logger logger = Logger.getLogger(name);
        logger.setLevel(Level.OFF);
        return logger;
    }

    /**
     * The document as it can be updated: refused when its end (the last cross-reference section
     * that an update chains to) is missing or damaged, as in a file cut short, since an update
     * of it would not read as a PDF. Bytes before the PDF header are left out: the document's
     * offsets count from its header, as readers count them, and so do the update's. Bytes after
     * the last %%EOF (padding, a mail gateway's line) are left out too: behind them the library
     * would not find the document's end, and readers would not find the update's.
     */
    public static Source checked(File file, File work) throws Refusal {
        long header;
        long end;
        long length;
        long xref = -1;
        try (RandomAccessFile f = new RandomAccessFile(file, "r")) {
            length = f.length();
            byte[] head = new byte[(int) Math.min(HEADER_WINDOW, length)];
            f.readFully(head);
            header = indexOf(head, "%PDF-");
            if (header < 0) throw Refusal.unprocessable("The file is not a PDF: it has no PDF header");
            end = documentEnd(f, header);
            long from = Math.max(header, end - TAIL_WINDOW);
            byte[] tail = new byte[(int) (end - from)];
            f.seek(from);
            f.readFully(tail);
            String last = new String(tail, StandardCharsets.ISO_8859_1);
            Matcher m = STARTXREF.matcher(last);
            while (m.find()) xref = Long.parseLong(m.group(1));
            if (xref < 0 || header + xref >= end || !crossReferenceAt(f, header + xref)) throw damaged();
        } catch (NumberFormatException e) {
            throw Refusal.unprocessable("The PDF is damaged or incomplete: its cross-reference offset is unreadable");
        } catch (IOException e) {
            throw new Refusal(422, "The file cannot be read: " + e.getMessage(), e);
        }
        if (header == 0 && end == length) return new Source(file, xref, false);
        File body = new File(work, "document.pdf");
        try (FileChannel in = FileChannel.open(file.toPath(), StandardOpenOption.READ);
             FileChannel out = FileChannel.open(body.toPath(), StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE)) {
            long size = end - header;
            for (long done = 0; done < size; ) done += in.transferTo(header + done, size - done, out);
        } catch (IOException e) {
            throw new Refusal(500, "The document cannot be copied: " + e.getMessage());
        }
        return new Source(body, xref, end < length);
    }

    /**
     * A checked document: its file, the offset of its last cross-reference section, and whether
     * bytes after its end were left out.
     */
    public record Source(File file, long xref, boolean cutAtEnd) {}

    private static Refusal damaged() {
        return Refusal.unprocessable("The PDF is damaged or incomplete: its end (the cross-reference"
            + " section) is missing or broken");
    }

    /**
     * Where the document ends: after its last %%EOF and the line end that follows it (or after the
     * last startxref offset, for a file without %%EOF). Read backwards over whatever follows; an
     * object, cross-reference section or trailer after the last end is an update cut short.
     */
    private static long documentEnd(RandomAccessFile f, long header) throws IOException, Refusal {
        byte[] block = new byte[END_BLOCK + END_OVERLAP];
        for (long to = f.length(); to > header; to -= END_BLOCK) {
            long from = Math.max(header, to - END_BLOCK);
            int n = (int) (Math.min(f.length(), to + END_OVERLAP) - from);
            f.seek(from);
            f.readFully(block, 0, n);
            Matcher m = END_OR_BODY.matcher(new String(block, 0, n, StandardCharsets.ISO_8859_1));
            int start = -1, stop = -1;
            boolean body = false;
            while (m.find()) {
                start = m.start();
                stop = m.end();
                body = m.group(1) == null;
            }
            if (start < 0) continue;
            if (body) throw damaged();
            long end = from + stop;
            f.seek(end);
            int c = f.read();
            if (c == '\r') {
                end++;
                c = f.read();
            }
            if (c == '\n') end++;
            return end;
        }
        throw damaged();
    }

    /** Whether a cross-reference table or stream starts at the offset (white space before it allowed). */
    private static boolean crossReferenceAt(RandomAccessFile f, long offset) throws IOException {
        byte[] buf = new byte[64];
        f.seek(offset);
        int n = f.read(buf);
        if (n <= 0) return false;
        String s = new String(buf, 0, n, StandardCharsets.ISO_8859_1).stripLeading();
        return s.startsWith("xref") || XREF_STREAM.matcher(s).lookingAt();
    }

    private static int indexOf(byte[] data, String text) {
        byte[] t = text.getBytes(StandardCharsets.ISO_8859_1);
        outer:
        for (int i = 0; i + t.length <= data.length; i++) {
            for (int k = 0; k < t.length; k++) {
                if (data[i + k] != t[k]) continue outer;
            }
            return i;
        }
        return -1;
    }

    /**
     * A checked document, opened only where the library found the end that was checked (an update
     * chains to the section the library read, its /Prev, and a reader must find that one) and
     * its pages are where readers find them.
     */
    public static PDDocument open(Source source) throws Refusal {
        PDDocument doc = open(source.file());
        try {
            if (doc.getDocument().getStartXref() != source.xref()) throw damaged();
            PageTree.of(doc);
            if (source.cutAtEnd()) {
                long kept = source.file().length();
                for (PDSignature s : doc.getSignatureDictionaries()) {
                    int[] range = s.getByteRange();
                    if (range.length == 4 && (long) range[2] + range[3] > kept) {
                        throw Refusal.unprocessable("The PDF has bytes after its end that one of its signatures"
                            + " covers: signing it would break that signature");
                    }
                }
            }
            return doc;
        } catch (Refusal | IOException | RuntimeException e) {
            MemoryUse.rethrowIfShort(e);
            try {
                doc.close();
            } catch (IOException ignored) {
                // only the temporary buffers go with it
            }
            throw e instanceof Refusal r ? r : unreadable(e);
        }
    }

    /** The buffers go into the document's own folder: the request's 0700 work folder. */
    public static PDDocument open(File file) throws Refusal {
        try {
            return PDDocument.load(file, MemoryUsageSetting.setupTempFileOnly().setTempDir(file.getAbsoluteFile().getParentFile()));
        } catch (InvalidPasswordException e) {
            throw Refusal.unprocessable("The PDF is protected by a password");
        } catch (IOException | RuntimeException e) {
            MemoryUse.rethrowIfShort(e);
            throw unreadable(e);
        }
    }

    /**
     * The library gave up on the document: its own text, or (a fault of its own) a log line. The
     * failure goes with it: one of its scratch files' writes may have met a full disk.
     */
    private static Refusal unreadable(Exception e) {
        if (e instanceof IOException) return new Refusal(422, "The file is not a readable PDF: " + e.getMessage(), e);
        System.err.println("quillcore: the document could not be read: " + e);
        return new Refusal(422, "The file is not a readable PDF", e);
    }
}
