package com.corvane.quillcore.token;

import com.corvane.quillcore.Refusal;
import java.security.cert.CertificateParsingException;
import java.security.cert.X509Certificate;
import java.time.ZoneOffset;
import java.time.format.DateTimeFormatter;
import java.util.Date;
import java.util.List;
import java.util.Map;
import java.util.Set;

/** What a certificate may sign and when: read from its key usage, extended key usage and dates. */
final class CertificateUse {
    /** Extended key usages that cover signing documents. */
    private static final Set<String> SIGNING_PURPOSES = Set.of(
        "2.5.29.37.0",                // any purpose
        "1.3.6.1.5.5.7.3.4",          // e-mail protection, which the usual signing certificates carry
        "1.3.6.1.5.5.7.3.36",         // document signing
        "1.2.840.113583.1.1.5",       // authentic documents
        "1.3.6.1.4.1.311.10.3.12");   // document signing, the older number
    /** Names of the usual purposes that do not cover it, for the refusal. */
    private static final Map<String, String> OTHER_PURPOSES = Map.of(
        "1.3.6.1.5.5.7.3.1", "server authentication",
        "1.3.6.1.5.5.7.3.2", "client authentication (logging in)",
        "1.3.6.1.5.5.7.3.3", "code signing",
        "1.3.6.1.5.5.7.3.8", "time stamping",
        "1.3.6.1.5.5.7.3.9", "OCSP signing",
        "1.3.6.1.4.1.311.20.2.2", "smart card logon");
    private static final Set<String> LOGIN_PURPOSES = Set.of("1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2.2");
    private static final DateTimeFormatter DAY = DateTimeFormatter.ofPattern("yyyy-MM-dd");
    private static final DateTimeFormatter DATE = DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm:ss 'UTC'");

    private CertificateUse() {}

    /**
     * 0 for a certificate with non-repudiation, 1 for one that allows digital signatures, -1 for
     * one not meant for signing documents (an authentication or encryption certificate).
     */
    static int signingRank(X509Certificate cert) {
        boolean[] usage = cert.getKeyUsage();
        if (usage != null && !usage[0] && !usage[1]) return -1;
        try {
            List<String> purposes = cert.getExtendedKeyUsage();
            if (purposes != null && purposes.stream().noneMatch(SIGNING_PURPOSES::contains)) return -1;
        } catch (CertificateParsingException e) {
            return -1;
        }
        return usage != null && usage[1] ? 0 : 1;
    }

    /** Refuses a named certificate that is not meant for signing documents, saying what it is for. */
    static void requireSigning(String alias, X509Certificate cert) throws Refusal {
        if (signingRank(cert) >= 0) return;
        String why;
        boolean[] usage = cert.getKeyUsage();
        if (usage != null && !usage[0] && !usage[1]) {
            why = "its key usage allows neither digital signatures nor non-repudiation";
        } else {
            try {
                List<String> purposes = cert.getExtendedKeyUsage();
                why = "its extended key usage allows only " + String.join(", ",
                    purposes.stream().map(p -> OTHER_PURPOSES.getOrDefault(p, p)).toList());
            } catch (CertificateParsingException e) {
                why = "its extended key usage cannot be read";
            }
        }
        throw new Refusal(422, "The certificate \"" + SignerKey.commonName(cert) + "\" (alias \"" + alias
            + "\") is not meant for signing documents: " + why);
    }

    /**
     * Why the certificate cannot sign now, in a few lower-case words that a list shows after its
     * name; "" when it can. What it is meant for comes first: that does not pass with time.
     */
    static String whyNot(X509Certificate cert) {
        if (signingRank(cert) < 0) return loginOnly(cert) ? "login only" : "not meant for signing";
        Date now = new Date();
        if (now.after(cert.getNotAfter())) return "expired " + DAY.format(cert.getNotAfter().toInstant().atOffset(ZoneOffset.UTC));
        if (now.before(cert.getNotBefore())) {
            return "not valid before " + DAY.format(cert.getNotBefore().toInstant().atOffset(ZoneOffset.UTC));
        }
        return "";
    }

    /** A certificate for logging in: no signing key usage, or only authentication purposes. */
    private static boolean loginOnly(X509Certificate cert) {
        boolean[] usage = cert.getKeyUsage();
        if (usage != null && !usage[0] && !usage[1]) return true;
        try {
            List<String> purposes = cert.getExtendedKeyUsage();
            return purposes != null && !purposes.isEmpty() && LOGIN_PURPOSES.containsAll(purposes);
        } catch (CertificateParsingException e) {
            return false;
        }
    }

    static boolean validNow(X509Certificate cert) {
        Date now = new Date();
        return !now.before(cert.getNotBefore()) && !now.after(cert.getNotAfter());
    }

    static Refusal notValid(String alias, X509Certificate cert) {
        String from = DATE.format(cert.getNotBefore().toInstant().atOffset(ZoneOffset.UTC));
        String to = DATE.format(cert.getNotAfter().toInstant().atOffset(ZoneOffset.UTC));
        String state = new Date().before(cert.getNotBefore()) ? "is not valid yet" : "has expired";
        return new Refusal(422, "The certificate \"" + SignerKey.commonName(cert) + "\" (alias \"" + alias + "\") "
            + state + ": it is valid from " + from + " to " + to);
    }
}
