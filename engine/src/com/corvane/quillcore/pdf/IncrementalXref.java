package com.corvane.quillcore.pdf;

import org.apache.pdfbox.pdmodel.PDDocument;

/**
 * The update's cross-reference section is written as a table. Written as a stream, the library
 * leaves the stream's own object out of it, so the section disagrees with its /Size and checkers
 * complain; a table after an earlier stream section is read by every viewer.
 */
final class IncrementalXref {
    private IncrementalXref() {}

    static void useTable(PDDocument doc) {
        doc.getDocument().setIsXRefStream(false);
    }
}
