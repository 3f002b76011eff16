package com.corvane.quillcore.token;

import com.corvane.quillcore.Refusal;
import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.HexFormat;
import java.util.List;
import java.util.Set;
import sun.security.pkcs11.wrapper.CK_ATTRIBUTE;
import sun.security.pkcs11.wrapper.CK_C_INITIALIZE_ARGS;
import sun.security.pkcs11.wrapper.CK_TOKEN_INFO;
import sun.security.pkcs11.wrapper.PKCS11;
import sun.security.pkcs11.wrapper.PKCS11Constants;
import sun.security.pkcs11.wrapper.PKCS11Exception;

/**
 * Reads the signer certificates of every token the module reaches, without logging in, so that
 * listing them never asks for a PIN. A certificate counts as a signer's when a key object with
 * its id is visible, or, on a token that hides its keys until login, when it is not an
 * authority's certificate kept there for the chain.
 */
final class TokenDirectory {
    /** One signer certificate: the slot of its token and the alias the engine gives it. */
    record Entry(long slot, String tokenLabel, String alias, X509Certificate certificate) {}

    private TokenDirectory() {}

    static PKCS11 module(String path) throws Refusal {
        ModuleCheck.await(path);
        try {
            CK_C_INITIALIZE_ARGS init = new CK_C_INITIALIZE_ARGS();
            init.flags = PKCS11Constants.CKF_OS_LOCKING_OK;
            PKCS11 p11 = PKCS11.getInstance(path, "C_GetFunctionList", init, false);
            ModuleCheck.loaded(path);
            return p11;
        } catch (IOException e) {
            throw new Refusal(503, notLoadable(path, e.getMessage()));
        } catch (PKCS11Exception | RuntimeException e) {
            throw new Refusal(503, "The token module " + path + " cannot be loaded: " + loadError(path, e.getMessage()));
        }
    }

    /**
     * Why the loader or the wrapper turned the file down, in plain words: a library that is not a
     * token module, a file that is not a library, or no file at all.
     */
    static String notLoadable(String path, String message) {
        if (message != null && message.contains("C_GetFunctionList")) {
            return path + " is not a PKCS#11 module (it has no C_GetFunctionList)";
        }
        if (Files.isRegularFile(Path.of(path))) {
            return path + " is not a library this system can load (" + loadError(path, message) + ")";
        }
        return "The token module " + path + " cannot be loaded: " + loadError(path, message);
    }

    /**
     * The system's reason alone: the PKCS#11 wrapper appends the module's path to the loader's
     * message with no separator, and the loader's message starts with the path too. The path is
     * named once, by the caller.
     */
    static String loadError(String path, String message) {
        if (message == null || message.isBlank()) return "no reason given";
        String m = message.strip();
        if (m.endsWith(path) && m.length() > path.length()) m = m.substring(0, m.length() - path.length()).strip();
        if (m.startsWith(path + ":")) m = m.substring(path.length() + 1).strip();
        return m.isEmpty() ? message.strip() : m;
    }

    static List<Entry> scan(String modulePath) throws Refusal {
        PKCS11 p11 = module(modulePath);
        List<Entry> out = new ArrayList<>();
        Set<String> aliases = new HashSet<>();
        long[] slots;
        try {
            slots = p11.C_GetSlotList(true);
        } catch (PKCS11Exception e) {
            throw new Refusal(503, "The token module lists no slots: " + e.getMessage());
        }
        for (long slot : slots) {
            try {
                scanSlot(p11, slot, out, aliases);
            } catch (PKCS11Exception e) {
                // A token that cannot be read (removed, not initialised) offers nothing.
            }
        }
        // Tokens list their objects in no fixed order; the first signer must not change between calls.
        out.sort(java.util.Comparator.comparingLong(Entry::slot).thenComparing(Entry::alias));
        return out;
    }

    private static void scanSlot(PKCS11 p11, long slot, List<Entry> out, Set<String> aliases) throws PKCS11Exception {
        CK_TOKEN_INFO info = p11.C_GetTokenInfo(slot);
        if ((info.flags & PKCS11Constants.CKF_TOKEN_INITIALIZED) == 0) return;
        boolean keysHidden = (info.flags & PKCS11Constants.CKF_LOGIN_REQUIRED) != 0;
        String tokenLabel = new String(info.label).strip();
        long session = p11.C_OpenSession(slot, PKCS11Constants.CKF_SERIAL_SESSION, null, null);
        try {
            Set<String> keyIds = new HashSet<>();
            for (long cls : new long[] {PKCS11Constants.CKO_PRIVATE_KEY, PKCS11Constants.CKO_PUBLIC_KEY}) {
                for (long obj : find(p11, session, cls)) {
                    byte[] id = attribute(p11, session, obj, PKCS11Constants.CKA_ID);
                    if (id != null) keyIds.add(HexFormat.of().formatHex(id));
                }
            }
            List<X509Certificate> certs = new ArrayList<>();
            List<Long> objects = new ArrayList<>();
            for (long obj : find(p11, session, PKCS11Constants.CKO_CERTIFICATE)) {
                byte[] der = attribute(p11, session, obj, PKCS11Constants.CKA_VALUE);
                if (der == null) continue;
                try {
                    certs.add((X509Certificate) CertificateFactory.getInstance("X.509")
                        .generateCertificate(new ByteArrayInputStream(der)));
                    objects.add(obj);
                } catch (CertificateException e) {
                    // not a certificate this engine can use
                }
            }
            for (int i = 0; i < certs.size(); i++) {
                X509Certificate cert = certs.get(i);
                long obj = objects.get(i);
                byte[] id = attribute(p11, session, obj, PKCS11Constants.CKA_ID);
                String hexId = id == null ? "" : HexFormat.of().formatHex(id);
                boolean signer = keyIds.contains(hexId) || (keysHidden && !authorityOnly(cert, certs));
                if (!signer) continue;
                byte[] label = attribute(p11, session, obj, PKCS11Constants.CKA_LABEL);
                String alias = label == null ? "" : new String(label, StandardCharsets.UTF_8).strip();
                if (alias.isEmpty()) alias = hexId.isEmpty() ? "certificate" : hexId;
                String unique = alias;
                for (int n = 2; !aliases.add(unique); n++) unique = alias + " (" + n + ")";
                out.add(new Entry(slot, tokenLabel, unique, cert));
            }
        } finally {
            try {
                p11.C_CloseSession(session);
            } catch (PKCS11Exception ignored) {
                // the session goes with the token
            }
        }
    }

    /**
     * An authority's certificate kept on the token for the chain: a CA that issued another
     * certificate there, or whose key usage does not cover signing documents. A lone self-signed
     * certificate still counts as a signer's.
     */
    private static boolean authorityOnly(X509Certificate cert, List<X509Certificate> all) {
        if (cert.getBasicConstraints() < 0) return false;
        boolean[] usage = cert.getKeyUsage();
        if (usage != null && !usage[0] && !usage[1]) return true;
        for (X509Certificate other : all) {
            if (other != cert && other.getIssuerX500Principal().equals(cert.getSubjectX500Principal())) return true;
        }
        return false;
    }

    private static long[] find(PKCS11 p11, long session, long objectClass) throws PKCS11Exception {
        p11.C_FindObjectsInit(session, new CK_ATTRIBUTE[] {new CK_ATTRIBUTE(PKCS11Constants.CKA_CLASS, objectClass)});
        try {
            List<Long> all = new ArrayList<>();
            while (true) {
                long[] batch = p11.C_FindObjects(session, 64);
                if (batch == null || batch.length == 0) break;
                for (long h : batch) all.add(h);
                if (all.size() > 10_000) break;
            }
            return all.stream().mapToLong(Long::longValue).toArray();
        } finally {
            p11.C_FindObjectsFinal(session);
        }
    }

    private static byte[] attribute(PKCS11 p11, long session, long obj, long type) {
        CK_ATTRIBUTE[] a = {new CK_ATTRIBUTE(type)};
        try {
            p11.C_GetAttributeValue(session, obj, a);
            // The wrapper hands labels over as characters, one per byte of the token's text.
            if (a[0].pValue instanceof char[] chars) {
                byte[] bytes = new byte[chars.length];
                for (int i = 0; i < chars.length; i++) bytes[i] = (byte) chars[i];
                return bytes;
            }
            return a[0].pValue instanceof byte[] bytes ? bytes : null;
        } catch (PKCS11Exception e) {
            return null;
        }
    }

    static boolean sameCertificate(X509Certificate a, X509Certificate b) {
        try {
            return Arrays.equals(a.getEncoded(), b.getEncoded());
        } catch (CertificateException e) {
            return false;
        }
    }
}
