package com.corvane.quillcore.pdf;

import com.corvane.quillcore.Refusal;
import java.io.File;
import java.io.IOException;
import java.util.List;
import java.util.logging.Level;
import java.util.logging.Logger;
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
