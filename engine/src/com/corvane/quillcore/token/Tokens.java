package com.corvane.quillcore.token;

import com.corvane.quillcore.Deadline;
import com.corvane.quillcore.Json;
import com.corvane.quillcore.Refusal;
import java.io.IOException;
import java.security.AuthProvider;
import java.security.Key;
import java.security.KeyStore;
import java.security.KeyStoreException;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.ProviderException;
import java.security.Security;
import java.security.cert.Certificate;
import java.security.cert.X509Certificate;
import java.time.ZoneOffset;
import java.time.format.DateTimeFormatter;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.security.auth.login.LoginException;
import sun.security.pkcs11.wrapper.PKCS11Exception;

/**
 * The tokens reached through the PKCS#11 module: lists their signer certificates and opens a
 * certificate's key, asking for the token's PIN once per login. A token stays logged in while a
 * key of it is open (a request or a session) and is logged out when the last one closes.
 */
public final class Tokens {
    /** Time kept back from the request's limit for the signing after the PIN. */
    private static final long SIGNING_RESERVE_MS = 20_000;

    private final String modulePath;
    private final PinDialog pins;
    private final Map<Long, Provider> providers = new HashMap<>();
    private final Map<Long, Integer> openKeys = new HashMap<>();
    private final Map<Long, Object> slotLocks = new HashMap<>();

    public Tokens(String modulePath, PinDialog pins) {
        this.modulePath = modulePath;
        this.pins = pins;
    }

    /** The body of GET /certificates. */
    public String certificatesJson() throws Refusal {
        StringBuilder sb = new StringBuilder("{\"certificates\":[");
        DateTimeFormatter iso = DateTimeFormatter.ISO_OFFSET_DATE_TIME;
        boolean first = true;
        for (TokenDirectory.Entry e : TokenDirectory.scan(modulePath)) {
            X509Certificate c = e.certificate();
            if (!first) sb.append(',');
            first = false;
            sb.append("{\"alias\":").append(Json.quote(e.alias()))
              .append(",\"cn\":").append(Json.quote(SignerKey.commonName(c)))
              .append(",\"name\":").append(Json.quote(c.getSubjectX500Principal().getName()))
              .append(",\"issuer\":").append(Json.quote(c.getIssuerX500Principal().getName()))
              .append(",\"valid_to\":").append(Json.quote(iso.format(c.getNotAfter().toInstant().atOffset(ZoneOffset.UTC))))
              .append('}');
        }
        return sb.append("]}").toString();
    }

    /**
     * Checks that every alias is on a connected token, before anyone is asked for a PIN.
     * A null alias stands for the first signer certificate found.
     */
    public void checkAliases(List<String> aliases) throws Refusal {
        List<TokenDirectory.Entry> entries = TokenDirectory.scan(modulePath);
        for (String alias : aliases) find(entries, alias);
    }

    private static TokenDirectory.Entry find(List<TokenDirectory.Entry> entries, String alias) throws Refusal {
        if (entries.isEmpty()) throw new Refusal(503, "No token with a signing certificate is connected");
        if (alias == null) return entries.get(0);
        for (TokenDirectory.Entry e : entries) {
            if (e.alias().equals(alias)) return e;
        }
        throw new Refusal(422, "No certificate with the alias \"" + alias + "\" is on a connected token");
    }

    public SignerKey open(String alias, Deadline deadline) throws Refusal {
        TokenDirectory.Entry entry = find(TokenDirectory.scan(modulePath), alias);
        synchronized (lockFor(entry.slot())) {
            Provider provider = provider(entry.slot());
            KeyStore ks;
            try {
                ks = KeyStore.getInstance("PKCS11", provider);
            } catch (KeyStoreException e) {
                throw new Refusal(503, "The token \"" + entry.tokenLabel() + "\" cannot be used: " + e.getMessage());
            }
            boolean loggedIn = openKeys.getOrDefault(entry.slot(), 0) > 0;
            if (loggedIn) {
                load(ks, null);
            } else {
                long wait = Math.max(5_000, deadline.remainingMillis() - SIGNING_RESERVE_MS);
                String title = "PIN of the token \"" + entry.tokenLabel() + "\" for "
                    + SignerKey.commonName(entry.certificate());
                char[] pin = pins.ask(title, wait);
                try {
                    load(ks, pin);
                } finally {
                    Arrays.fill(pin, '\0');
                }
            }
            try {
                for (String a : Collections.list(ks.aliases())) {
                    if (!ks.isKeyEntry(a)) continue;
                    Certificate cert = ks.getCertificate(a);
                    if (!(cert instanceof X509Certificate x) || !TokenDirectory.sameCertificate(x, entry.certificate())) {
                        continue;
                    }
                    Key key = ks.getKey(a, null);
                    if (!(key instanceof PrivateKey pk)) continue;
                    Certificate[] raw = ks.getCertificateChain(a);
                    X509Certificate[] chain = raw == null ? new X509Certificate[] {x}
                        : Arrays.stream(raw).map(X509Certificate.class::cast).toArray(X509Certificate[]::new);
                    openKeys.merge(entry.slot(), 1, Integer::sum);
                    return new SignerKey(entry.slot(), provider, pk, chain);
                }
            } catch (java.security.GeneralSecurityException e) {
                logoutIfUnused(entry.slot(), provider);
                throw new Refusal(502, "The token's keys cannot be read: " + e.getMessage());
            }
            logoutIfUnused(entry.slot(), provider);
            throw new Refusal(422, "The token holds no private key for the certificate \"" + entry.alias() + "\"");
        }
    }

    public void close(SignerKey key) {
        if (key == null) return;
        synchronized (lockFor(key.slot)) {
            openKeys.merge(key.slot, -1, Integer::sum);
            logoutIfUnused(key.slot, providers.get(key.slot));
        }
    }

    private void logoutIfUnused(long slot, Provider provider) {
        if (openKeys.getOrDefault(slot, 0) > 0 || !(provider instanceof AuthProvider auth)) return;
        openKeys.remove(slot);
        try {
            auth.logout();
        } catch (LoginException | ProviderException e) {
            // A token that is gone is logged out.
        }
    }

    private static void load(KeyStore ks, char[] pin) throws Refusal {
        try {
            ks.load(null, pin);
        } catch (IOException | java.security.GeneralSecurityException e) {
            throw loginRefusal(e);
        }
    }

    private static Refusal loginRefusal(Throwable e) {
        for (Throwable t = e; t != null; t = t.getCause()) {
            if (t instanceof PKCS11Exception p) {
                String code = p.getMessage();
                if (code.contains("CKR_PIN_INCORRECT") || code.contains("CKR_PIN_LEN_RANGE")) {
                    return new Refusal(401, "Wrong PIN for the token");
                }
                if (code.contains("CKR_PIN_LOCKED")) return new Refusal(403, "The token's PIN is locked");
                if (code.contains("CKR_PIN_EXPIRED")) return new Refusal(403, "The token's PIN has expired");
                return new Refusal(502, "The token refused the login: " + code);
            }
        }
        return new Refusal(502, "The token refused the login: " + e.getMessage());
    }

    private synchronized Object lockFor(long slot) {
        return slotLocks.computeIfAbsent(slot, s -> new Object());
    }

    private synchronized Provider provider(long slot) throws Refusal {
        Provider p = providers.get(slot);
        if (p != null) return p;
        String library = modulePath.matches("[^\\s\"]+") ? modulePath : "\"" + modulePath + "\"";
        try {
            p = Security.getProvider("SunPKCS11").configure(
                "--name=quillcore-slot-" + slot + "\nlibrary=" + library + "\nslot=" + slot + "\n");
        } catch (ProviderException | IllegalArgumentException e) {
            throw new Refusal(503, "The token in slot " + slot + " cannot be used: " + e.getMessage());
        }
        providers.put(slot, p);
        return p;
    }
}
