package com.corvane.quillcore.pdf;

import com.corvane.quillcore.Refusal;
import java.util.Collection;
import java.util.List;
import org.apache.pdfbox.cos.COSArray;
import org.apache.pdfbox.cos.COSBase;
import org.apache.pdfbox.cos.COSDictionary;
import org.apache.pdfbox.cos.COSName;
import org.apache.pdfbox.cos.COSNumber;
import org.apache.pdfbox.cos.COSString;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.bouncycastle.asn1.x500.RDN;
import org.bouncycastle.asn1.x500.style.BCStyle;
import org.bouncycastle.asn1.x500.style.IETFUtils;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.SignerInformation;
import org.bouncycastle.util.Store;

/**
 * What a certified document (its author's signature with DocMDP permissions) lets a signing add.
 * Anything more breaks the author's certification in the file the user signs, so it is refused
 * before the PIN. Usage rights and other kinds of author signatures are not looked at.
 */
public final class Certification {
    private static final COSName TRANSFORM_METHOD = COSName.getPDFName("TransformMethod");
    private static final COSName TRANSFORM_PARAMS = COSName.getPDFName("TransformParams");
    private static final COSName REFERENCE = COSName.getPDFName("Reference");

    private Certification() {}

    /**
     * @param intoPages the signing draws into the pages' content (an image stamp alone)
     * @param boxesBySigner the boxes of each signature; a signer's further boxes are stamp annotations
     */
    public static void check(PDDocument doc, boolean intoPages, Collection<List<Box>> boxesBySigner) throws Refusal {
        COSBase perms = doc.getDocumentCatalog().getCOSObject().getDictionaryObject(COSName.PERMS);
        if (!(perms instanceof COSDictionary p)) return;
        if (!(p.getDictionaryObject(COSName.DOCMDP) instanceof COSDictionary signature)) return;
        int allowed = permissions(signature);
        if (allowed == 0) return;
        String by = "This document is certified by " + signerName(signature);
        if (allowed == 1) throw Refusal.unprocessable(by + " and allows no changes");
        if (intoPages) {
            throw Refusal.unprocessable(by + " and allows no image stamps in its pages, only signatures");
        }
        if (allowed == 2 && boxesBySigner.stream().anyMatch(boxes -> boxes.size() > 1)) {
            throw Refusal.unprocessable(by + " and allows signature fields only: each signer can have one box");
        }
    }

    /** The P of the signature's DocMDP reference (2 when not given), or 0 when it has none. */
    private static int permissions(COSDictionary signature) {
        if (!(signature.getDictionaryObject(REFERENCE) instanceof COSArray references)) return 0;
        for (int i = 0; i < references.size(); i++) {
            if (!(references.getObject(i) instanceof COSDictionary ref)) continue;
            if (!COSName.DOCMDP.equals(ref.getDictionaryObject(TRANSFORM_METHOD))) continue;
            if (!(ref.getDictionaryObject(TRANSFORM_PARAMS) instanceof COSDictionary params)) return 2;
            COSBase v = params.getDictionaryObject(COSName.P);
            if (v == null) return 2;
            int p = v instanceof COSNumber n ? n.intValue() : 0;
            return p >= 1 && p <= 3 ? p : 0;
        }
        return 0;
    }

    /** The certifier's name as the signature gives it, else its certificate's common name. */
    static String signerName(COSDictionary signature) {
        if (signature.getDictionaryObject(COSName.NAME) instanceof COSString s && !s.getString().isBlank()) {
            return s.getString().strip();
        }
        try {
            if (signature.getDictionaryObject(COSName.CONTENTS) instanceof COSString contents) {
                CMSSignedData cms = new CMSSignedData(contents.getBytes());
                for (SignerInformation signer : cms.getSignerInfos().getSigners()) {
                    Store<X509CertificateHolder> certs = cms.getCertificates();
                    for (X509CertificateHolder cert : certs.getMatches(null)) {
                        if (!signer.getSID().match(cert)) continue;
                        RDN[] cn = cert.getSubject().getRDNs(BCStyle.CN);
                        return cn.length > 0 ? IETFUtils.valueToString(cn[0].getFirst().getValue())
                            : cert.getSubject().toString();
                    }
                }
            }
        } catch (Exception e) {
            // a signature that cannot be read still certifies: it is named without its signer
        }
        return "its author";
    }
}
