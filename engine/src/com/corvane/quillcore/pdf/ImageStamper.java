package com.corvane.quillcore.pdf;

import java.io.BufferedOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import org.apache.pdfbox.cos.COSBase;
import org.apache.pdfbox.cos.COSDictionary;
import org.apache.pdfbox.cos.COSName;
import org.apache.pdfbox.cos.COSObject;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPage;
import org.apache.pdfbox.pdmodel.PDPageContentStream;

/**
 * Draws image stamps into the pages' content, saved as an incremental update so that signatures
 * the document already carries stay valid.
 */
public final class ImageStamper {
    private ImageStamper() {}

    public static void stamp(PDDocument doc, List<Box> boxes, StampContent content, File out) throws IOException {
        StampPainter painter = new StampPainter(doc);
        Set<COSDictionary> changed = new HashSet<>();
        for (Box box : boxes) {
            PDPage page = doc.getPage(box.pageIndex());
            PageGeometry g = new PageGeometry(page);
            try (PDPageContentStream cs = new PDPageContentStream(doc, page, PDPageContentStream.AppendMode.APPEND,
                    true, true)) {
                cs.transform(g.boxToUser(box));
                painter.paint(cs, box.width(), box.height(), content);
            }
            changed.add(page.getCOSObject());
            COSDictionary resources = page.getResources().getCOSObject();
            changed.add(resources);
            COSBase xobjects = resources.getDictionaryObject(COSName.XOBJECT);
            if (xobjects instanceof COSDictionary d) changed.add(d);
        }
        markUpdated(changed);
        IncrementalXref.useTable(doc);
        try (OutputStream os = new BufferedOutputStream(new FileOutputStream(out), 1 << 16)) {
            doc.saveIncremental(os, changed);
        }
    }

    private static void markUpdated(Set<COSDictionary> dicts) {
        for (COSDictionary d : dicts) {
            d.setNeedToBeUpdated(true);
            for (COSBase v : d.getValues()) {
                if (v instanceof COSObject o && o.getObject() instanceof COSDictionary) o.setNeedToBeUpdated(true);
            }
        }
    }
}
