package com.corvane.quillcore.pdf;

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

/** Opens request documents with their streams buffered in temporary files, not on the heap. */
public final class PdfFiles {
    /**
     * The library's own warnings (odd fonts, damaged objects it repairs) are not the user's concern.
     * Set here, before the first document, rather than at start: the logging set-up is slow to load.
     * Held so that the levels stay: the logging keeps loggers only while someone refers to them.
     */
    private static final List<Logger> QUIET = List.of(quiet("org.apache.pdfbox"), quiet("org.apache.fontbox"));

    /** Readers look for the header within the first kilobyte. */
    private static final int HEADER_WINDOW = 1024;
    /** Where the last startxref of a file is looked for: its end, with room for trailing junk. */
    private static final int TAIL_WINDOW = 4096;
    private static final Pattern STARTXREF = Pattern.compile("startxref\\s+(\\d{1,15})");
    private static final Pattern XREF_STREAM = Pattern.compile("\\d+\\s+\\d+\\s+obj\\b");
    static {
        // Image decoders would buffer into the shared temporary folder, outside the request's.
        ImageIO.setUseCache(false);
    }

    private PdfFiles() {}

    private static Logger quiet(String name) {
        Logger logger = Logger.getLogger(name);
        logger.setLevel(Level.SEVERE);
        return logger;
    }

    /**
     * The document as it can be updated: refused when its end (the last cross-reference section
     * that an update chains to) is missing or damaged, as in a file cut short, since an update
     * of it would not read as a PDF. Bytes before the PDF header are left out: the document's
     * offsets count from its header, as readers count them, and so do the update's.
     */
    public static File checked(File file, File work) throws Refusal {
        long header;
        try (RandomAccessFile f = new RandomAccessFile(file, "r")) {
            long length = f.length();
            byte[] head = new byte[(int) Math.min(HEADER_WINDOW, length)];
            f.readFully(head);
            header = indexOf(head, "%PDF-");
            if (header < 0) throw Refusal.unprocessable("The file is not a PDF: it has no PDF header");
            byte[] tail = new byte[(int) Math.min(TAIL_WINDOW, length - header)];
            f.seek(length - tail.length);
            f.readFully(tail);
            String end = new String(tail, StandardCharsets.ISO_8859_1);
            Matcher m = STARTXREF.matcher(end);
            long xref = -1;
            while (m.find()) xref = Long.parseLong(m.group(1));
            if (xref < 0 || header + xref >= length || !crossReferenceAt(f, header + xref)) {
                throw Refusal.unprocessable("The PDF is damaged or incomplete: its end (the cross-reference"
                    + " section) is missing or broken");
            }
        } catch (NumberFormatException e) {
            throw Refusal.unprocessable("The PDF is damaged or incomplete: its cross-reference offset is unreadable");
        } catch (IOException e) {
            throw Refusal.unprocessable("The file cannot be read: " + e.getMessage());
        }
        if (header == 0) return file;
        File body = new File(work, "from-header.pdf");
        try (FileChannel in = FileChannel.open(file.toPath(), StandardOpenOption.READ);
             FileChannel out = FileChannel.open(body.toPath(), StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE)) {
            long size = in.size() - header;
            for (long done = 0; done < size; ) done += in.transferTo(header + done, size - done, out);
        } catch (IOException e) {
            throw new Refusal(500, "The document cannot be copied: " + e.getMessage());
        }
        return body;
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

    /** The buffers go into the document's own folder: the request's 0700 work folder. */
    public static PDDocument open(File file) throws Refusal {
        try {
            return PDDocument.load(file, MemoryUsageSetting.setupTempFileOnly().setTempDir(file.getAbsoluteFile().getParentFile()));
        } catch (InvalidPasswordException e) {
            throw Refusal.unprocessable("The PDF is protected by a password");
        } catch (IOException e) {
            throw Refusal.unprocessable("The file is not a readable PDF: " + e.getMessage());
        }
    }
}
