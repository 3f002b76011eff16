package com.corvane.quillcore;

import java.util.ArrayList;
import java.util.List;

/**
 * What the engine needs beyond java.base, each found by one class it uses: a jar that the manifest
 * names but that is not beside the engine, or a runtime without the token module, would otherwise
 * show only as a NoClassDefFoundError on every request.
 */
final class Libraries {
    private static final String TOKEN_MODULE = "module jdk.crypto.cryptoki of the Java runtime";
    private static final String WRAPPER = "sun.security.pkcs11.wrapper";
    /** Class name, and where it comes from. */
    private static final String[][] NEEDED = {
        {"org.apache.pdfbox.pdmodel.PDDocument", "pdfbox2.jar"},
        {"org.apache.fontbox.ttf.TrueTypeFont", "fontbox2.jar"},
        {"org.apache.commons.logging.LogFactory", "commons-logging.jar"},
        {"org.bouncycastle.asn1.ASN1Encodable", "bcprov.jar"},
        {"org.bouncycastle.asn1.ess.SigningCertificateV2", "bcutil.jar"},
        {"org.bouncycastle.cms.CMSSignedDataGenerator", "bcpkix.jar"},
        {"sun.security.pkcs11.SunPKCS11", TOKEN_MODULE},
        {WRAPPER + ".PKCS11", TOKEN_MODULE},
    };

    private Libraries() {}

    /** Null when everything is there; else one line that names each missing piece. */
    static String missing() {
        ClassLoader loader = Libraries.class.getClassLoader();
        List<String> gone = new ArrayList<>();
        for (String[] need : NEEDED) {
            try {
                // Loaded, not initialized: finding the class is what counts, and it stays cheap.
                Class<?> c = Class.forName(need[0], false, loader);
                if (c.getPackageName().equals(WRAPPER) && !c.getModule().isExported(WRAPPER, Libraries.class.getModule())) {
                    gone.add(WRAPPER + " (not exported to the engine: start it with -jar)");
                }
            } catch (ClassNotFoundException | LinkageError e) {
                gone.add(need[0] + " (" + need[1] + ")");
            }
        }
        if (gone.isEmpty()) return null;
        return "quillcore: missing " + (gone.size() == 1 ? "library: " : "libraries: ") + String.join(", ", gone);
    }
}
