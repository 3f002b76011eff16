package com.corvane.quillcore.pdf;

import com.corvane.quillcore.MemoryUse;
import com.corvane.quillcore.Refusal;
import java.io.BufferedOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import javax.imageio.ImageIO;
import org.apache.pdfbox.cos.COSBase;
import org.apache.pdfbox.cos.COSDictionary;
import org.apache.pdfbox.cos.COSName;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPage;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.graphics.image.PDImageXObject;

/**
 * Draws image stamps into the pages' content, saved as an incremental update so that signatures
 * the document already carries stay valid.
 */
public final class ImageStamper {
    static {
        // The check may be the first to decode an image: no buffering in the shared temporary folder.
        ImageIO.setUseCache(false);
    }

    private ImageStamper() {}

    /**
     * Reads the stamp image as the stamp will, so that one that cannot be drawn is refused before
     * anyone is asked for a PIN. An empty image is no image.
     */
    public static void checkImage(byte[] image) throws Refusal {
        if (image.length == 0) return;
        try (PDDocument scratch = new PDDocument()) {
            PDImageXObject.createFromByteArray(scratch, image, "stamp");
        } catch (IOException | RuntimeException e) {
            MemoryUse.rethrowIfShort(e);
            String kind = otherKind(image);
            throw Refusal.unprocessable(kind == null
                ? "The signature image is not a PNG, JPEG, GIF or BMP image that can be read"
                : "The signature image is " + kind + " image, which a stamp cannot show: choose a PNG, JPEG,"
                    + " GIF or BMP image");
        }
    }

    /** The kinds of picture files people most often pick that are none of the four. */
    private static String otherKind(byte[] image) {
        String head = new String(image, 0, Math.min(image.length, 512), StandardCharsets.ISO_8859_1);
        if (head.startsWith("RIFF") && head.startsWith("WEBP", 8)) return "a WebP";
        if (head.startsWith("ftypavif", 4) || head.startsWith("ftypavis", 4)) return "an AVIF";
        if (head.startsWith("ftyphei", 4) || head.startsWith("ftypmif1", 4)) return "a HEIF";
        if (head.startsWith("II*\0") || head.startsWith("MM\0*")) return "a TIFF";
        if (head.contains("<svg")) return "an SVG";
        return null;
    }

    public static void stamp(PDDocument doc, List<Box> boxes, StampContent content, File out) throws IOException {
        try (StampPainter painter = new StampPainter(doc)) {
            Set<COSDictionary> changed = new HashSet<>();
            for (Box box : boxes) {
                PDPage page = doc.getPage(box.pageIndex());
                PageGeometry g = new PageGeometry(page);
                try (PDPageContentStream cs = new PDPageContentStream(doc, page, PDPageContentStream.AppendMode.APPEND,
                        true, true)) {
                    cs.transform(g.boxToUser(box));
                    painter.paint(cs, box.width(), box.height(), content, g.displayWidth(), g.displayHeight());
                }
                changed.add(page.getCOSObject());
                COSDictionary resources = page.getResources().getCOSObject();
                changed.add(resources);
                COSBase xobjects = resources.getDictionaryObject(COSName.XOBJECT);
                if (xobjects instanceof COSDictionary d) changed.add(d);
            }
            IncrementalXref.useTable(doc);
            try (OutputStream os = new BufferedOutputStream(new FileOutputStream(out), 1 << 16)) {
                doc.saveIncremental(os, changed);
            }
        }
    }
}
