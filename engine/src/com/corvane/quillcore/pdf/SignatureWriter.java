package com.corvane.quillcore.pdf;

import com.corvane.quillcore.Refusal;
import java.io.BufferedOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Calendar;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.apache.pdfbox.cos.COSArray;
import org.apache.pdfbox.cos.COSName;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDDocumentCatalog;
import org.apache.pdfbox.pdmodel.PDPage;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.PDResources;
import org.apache.pdfbox.pdmodel.common.PDRectangle;
import org.apache.pdfbox.pdmodel.common.PDStream;
import org.apache.pdfbox.pdmodel.graphics.form.PDFormXObject;
import org.apache.pdfbox.pdmodel.interactive.annotation.PDAnnotation;
import org.apache.pdfbox.pdmodel.interactive.annotation.PDAnnotationRubberStamp;
import org.apache.pdfbox.pdmodel.interactive.annotation.PDAnnotationWidget;
import org.apache.pdfbox.pdmodel.interactive.annotation.PDAppearanceDictionary;
import org.apache.pdfbox.pdmodel.interactive.annotation.PDAppearanceStream;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.ExternalSigningSupport;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.SignatureOptions;
import org.apache.pdfbox.pdmodel.interactive.form.PDAcroForm;
import org.apache.pdfbox.pdmodel.interactive.form.PDSignatureField;

/**
 * Adds one signer's signature (PAdES: detached CAdES, SHA-256) as an incremental update. Every
 * box of the signer shows the stamp upright on its displayed page, all in the revision that the
 * one signature covers.
 */
public final class SignatureWriter {
    private SignatureWriter() {}

    /** What the signature dictionary says besides the signature itself. */
    public record Details(String reason, String location, Calendar when) {}

    public static void sign(PDDocument doc, List<Box> boxes, StampContent content, Details details,
                            SignatureSource source, File out) throws IOException, Refusal {
        PDSignature signature = new PDSignature();
        signature.setFilter(PDSignature.FILTER_ADOBE_PPKLITE);
        signature.setSubFilter(COSName.getPDFName("ETSI.CAdES.detached"));
        signature.setName(source.signerName());
        if (details.reason() != null && !details.reason().isEmpty()) signature.setReason(details.reason());
        if (details.location() != null && !details.location().isEmpty()) signature.setLocation(details.location());
        signature.setSignDate(details.when());

        // The stamps are drawn in a document of their own, whose fonts are cut down to the glyphs
        // used when it is saved; the signed document takes the finished appearance objects over.
        try (PDDocument stamps = new PDDocument();
             StampPainter painter = new StampPainter(stamps);
             SignatureOptions options = new SignatureOptions();
             OutputStream os = new BufferedOutputStream(new FileOutputStream(out), 1 << 16)) {
            List<Shown> annotations = appearances(doc, stamps, painter, boxes, content);
            PageTree tree = PageTree.of(doc);
            stamps.save(OutputStream.nullOutputStream());

            PDDocumentCatalog catalog = doc.getDocumentCatalog();
            PDAcroForm acroForm = catalog.getAcroForm();
            if (acroForm == null) {
                acroForm = new PDAcroForm(doc);
                catalog.setAcroForm(acroForm);
            } else if (!(acroForm.getCOSObject().getDictionaryObject(COSName.FIELDS) instanceof COSArray)) {
                // A form without a list of fields (or with a damaged one) gets one to hold the signature.
                acroForm.getCOSObject().setItem(COSName.FIELDS, new COSArray());
            }
            // The first box is the signature field's widget; the others show the same stamp as
            // stamp annotations (readers count every widget of a signature field as a signature).
            PDSignatureField field = new PDSignatureField(acroForm);
            PDAnnotationWidget first = field.getWidgets().get(0);
            stamp(first, annotations.get(0));
            field.getCOSObject().setItem(COSName.V, signature);
            acroForm.getFields().add(field);
            for (int i = 0; i < boxes.size(); i++) {
                PDAnnotation shown = first;
                if (i > 0) {
                    shown = stamp(new PDAnnotationRubberStamp(), annotations.get(i));
                    // Not a comment to open or move: only the signature's widget answers a click.
                    shown.setReadOnly(true);
                }
                PDPage page = annotations.get(i).page();
                List<PDAnnotation> onPage = page.getAnnotations();
                onPage.add(shown);
                page.setAnnotations(onPage);
                tree.markForUpdate(page.getCOSObject());
            }

            PDRectangle firstRect = first.getRectangle();
            PDAppearanceDictionary firstAppearance = first.getAppearance();
            options.setPage(boxes.get(0).pageIndex());
            options.setPreferredSignatureSize(source.maxSignatureSize());
            doc.addSignature(signature, options);
            // Without a template the library makes the first widget invisible; it is the stamp.
            first.setRectangle(firstRect);
            first.setAppearance(firstAppearance);

            IncrementalXref.useTable(doc);
            ExternalSigningSupport external = doc.saveIncrementalForExternalSigning(os);
            byte[] cms;
            try (InputStream signed = external.getContent()) {
                cms = source.sign(signed);
            }
            // The signature fills its room, zeros after it: room that kept other bytes (an
            // encrypted document's placeholder) would leave part of the file outside the signature.
            int[] range = signature.getByteRange();
            int room = (range[2] - range[1] - 2) / 2;
            if (cms.length > room) throw new IOException("The signature is larger than the room kept for it");
            external.setSignature(Arrays.copyOf(cms, room));
        }
    }

    /** Where a stamp goes on its page and what it looks like there. */
    private record Shown(PDPage page, PDRectangle rect, PDAppearanceStream appearance) {}

    private static <A extends PDAnnotation> A stamp(A annotation, Shown shown) {
        PDAppearanceDictionary appearance = new PDAppearanceDictionary();
        appearance.getCOSObject().setDirect(true);
        appearance.setNormalAppearance(shown.appearance());
        annotation.setRectangle(shown.rect());
        annotation.setPrinted(true);
        annotation.setLocked(true);
        annotation.setPage(shown.page());
        annotation.setAppearance(appearance);
        return annotation;
    }

    /** The stamp of each box; boxes of one size and page rotation share one appearance. */
    private static List<Shown> appearances(PDDocument doc, PDDocument stamps, StampPainter painter, List<Box> boxes,
                                           StampContent content) throws IOException {
        Map<String, PDAppearanceStream> drawn = new HashMap<>();
        List<Shown> out = new ArrayList<>();
        for (Box box : boxes) {
            PDPage page = doc.getPage(box.pageIndex());
            PageGeometry g = new PageGeometry(page);
            String key = box.width() + "x" + box.height() + "@" + g.rotation() + "/" + g.displayWidth() + "x"
                + g.displayHeight();
            PDAppearanceStream stream = drawn.get(key);
            if (stream == null) {
                PDFormXObject form = new PDFormXObject(new PDStream(stamps));
                form.setResources(new PDResources());
                form.setFormType(1);
                form.setBBox(new PDRectangle(box.width(), box.height()));
                form.setMatrix(g.appearanceRotation().createAffineTransform());
                stream = new PDAppearanceStream(form.getCOSObject());
                try (PDPageContentStream cs = new PDPageContentStream(stamps, stream)) {
                    painter.paint(cs, box.width(), box.height(), content, g.displayWidth(), g.displayHeight());
                }
                drawn.put(key, stream);
            }
            out.add(new Shown(page, g.rectangle(box), stream));
        }
        return out;
    }
}
