package com.corvane.quillcore.pdf;

import java.io.BufferedOutputStream;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.Calendar;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPage;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.PDResources;
import org.apache.pdfbox.pdmodel.common.PDRectangle;
import org.apache.pdfbox.pdmodel.common.PDStream;
import org.apache.pdfbox.pdmodel.graphics.form.PDFormXObject;
import org.apache.pdfbox.pdmodel.interactive.annotation.PDAnnotationWidget;
import org.apache.pdfbox.pdmodel.interactive.annotation.PDAppearanceDictionary;
import org.apache.pdfbox.pdmodel.interactive.annotation.PDAppearanceStream;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.ExternalSigningSupport;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.SignatureOptions;
import org.apache.pdfbox.pdmodel.interactive.form.PDAcroForm;
import org.apache.pdfbox.pdmodel.interactive.form.PDSignatureField;

/**
 * Adds one visible signature (detached CMS, SHA-256) as an incremental update: the stamp is the
 * widget's appearance, drawn upright on the displayed page whatever its rotation.
 */
public final class SignatureWriter {
    /** Room for the CMS: the signature, a certificate chain of a few certificates. */
    private static final int SIGNATURE_SIZE = 24_000;

    private SignatureWriter() {}

    public static void sign(PDDocument doc, Box box, StampContent content, String reason, String location,
                            Calendar when, SignatureSource source, File out) throws IOException {
        PDSignature signature = new PDSignature();
        signature.setFilter(PDSignature.FILTER_ADOBE_PPKLITE);
        signature.setSubFilter(PDSignature.SUBFILTER_ADBE_PKCS7_DETACHED);
        signature.setName(source.signerName());
        if (reason != null && !reason.isEmpty()) signature.setReason(reason);
        if (location != null && !location.isEmpty()) signature.setLocation(location);
        signature.setSignDate(when);

        PDPage page = doc.getPage(box.pageIndex());
        try (SignatureOptions options = new SignatureOptions();
             OutputStream os = new BufferedOutputStream(new FileOutputStream(out), 1 << 16)) {
            options.setVisualSignature(appearanceTemplate(page, box, content));
            options.setPage(box.pageIndex());
            options.setPreferredSignatureSize(SIGNATURE_SIZE);
            doc.addSignature(signature, options);
            IncrementalXref.useTable(doc);
            ExternalSigningSupport external = doc.saveIncrementalForExternalSigning(os);
            byte[] cms;
            try (InputStream signed = external.getContent()) {
                cms = source.sign(signed);
            }
            external.setSignature(cms);
        }
    }

    /**
     * A one-page document holding only the signature field with its appearance; the library takes
     * the widget's rectangle and appearance from it into the signed document.
     */
    private static InputStream appearanceTemplate(PDPage target, Box box, StampContent content) throws IOException {
        PageGeometry g = new PageGeometry(target);
        PDRectangle rect = g.rectangle(box);
        try (PDDocument doc = new PDDocument()) {
            PDPage page = new PDPage(target.getMediaBox());
            doc.addPage(page);
            PDAcroForm acroForm = new PDAcroForm(doc);
            doc.getDocumentCatalog().setAcroForm(acroForm);
            PDSignatureField field = new PDSignatureField(acroForm);
            PDAnnotationWidget widget = field.getWidgets().get(0);
            acroForm.setSignaturesExist(true);
            acroForm.setAppendOnly(true);
            acroForm.getCOSObject().setDirect(true);
            acroForm.getFields().add(field);
            widget.setRectangle(rect);
            widget.setPrinted(true);

            PDFormXObject form = new PDFormXObject(new PDStream(doc));
            form.setResources(new PDResources());
            form.setFormType(1);
            form.setBBox(new PDRectangle(box.width(), box.height()));
            form.setMatrix(g.appearanceRotation().createAffineTransform());
            PDAppearanceDictionary appearance = new PDAppearanceDictionary();
            appearance.getCOSObject().setDirect(true);
            PDAppearanceStream stream = new PDAppearanceStream(form.getCOSObject());
            appearance.setNormalAppearance(stream);
            widget.setAppearance(appearance);
            try (PDPageContentStream cs = new PDPageContentStream(doc, stream)) {
                new StampPainter(doc).paint(cs, box.width(), box.height(), content);
            }
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            doc.save(bytes);
            return new ByteArrayInputStream(bytes.toByteArray());
        }
    }
}
