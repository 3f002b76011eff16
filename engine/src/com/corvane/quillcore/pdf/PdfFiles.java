package com.corvane.quillcore.pdf;

import com.corvane.quillcore.Refusal;
import java.io.File;
import java.io.IOException;
import org.apache.pdfbox.io.MemoryUsageSetting;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.encryption.InvalidPasswordException;

/** Opens request documents with their streams buffered in temporary files, not on the heap. */
public final class PdfFiles {
    private PdfFiles() {}

    public static PDDocument open(File file) throws Refusal {
        try {
            return PDDocument.load(file, MemoryUsageSetting.setupTempFileOnly());
        } catch (InvalidPasswordException e) {
            throw Refusal.unprocessable("The PDF is protected by a password");
        } catch (IOException e) {
            throw Refusal.unprocessable("The file is not a readable PDF: " + e.getMessage());
        }
    }
}
