package com.corvane.quillcore.token;

import com.corvane.quillcore.Deadline;
import com.corvane.quillcore.Json;
import com.corvane.quillcore.Refusal;
import com.corvane.quillcore.RequestTimes;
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
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.security.auth.login.LoginException;
import sun.security.pkcs11.wrapper.PKCS11Exception;

/**
 * The tokens reached through the PKCS#11 module: lists their signer certificates and opens a
 * certificate's key, asking for the token's PIN once per login. One holder (a request or a
 * session) at a time has a token logged in; it is logged out when the holder's last key closes.
 */
public final class Tokens {
    /** Time kept back from the request's limit for the signing after the PIN. */
    private static final long SIGNING_RESERVE_MS = 20_000;

    private final String modulePath;
    private final PinDialog pins;
    private final Map<Long, Provider> providers = new HashMap<>();
    /** Per token: who holds its login, and how many of its keys that holder has open. */
    private final Map<Long, Object> holders = new HashMap<>();
    private final Map<Long, Integer> openKeys = new HashMap<>();

    /** {@code workFolder}: where the module is first tried out, in a process of its own. */
    public Tokens(String modulePath, PinDialog pins, java.nio.file.Path workFolder) {
        this.modulePath = modulePath;
        this.pins = pins;
        ModuleCheck.runIn(workFolder);
    }

    /** Ends the trying out of modules that are still loading: the engine is stopping. */
    public static void stopLoading() {
        ModuleCheck.stopAll();
    }

    /** The body of GET /certificates. */
    public String certificatesJson() throws Refusal {
        StringBuilder sb = new StringBuilder("{\"certificates\":[");
        DateTimeFormatter iso = DateTimeFormatter.ISO_OFFSET_DATE_TIME;
        boolean first = true;
        for (TokenDirectory.Entry e : TokenDirectory.scan(modulePath)) {
            X509Certificate c = e.certificate();
            String whyNot = CertificateUse.whyNot(c);
            if (!first) sb.append(',');
            first = false;
            sb.append("{\"alias\":").append(Json.quote(e.alias()))
              .append(",\"cn\":").append(Json.quote(SignerKey.commonName(c)))
              .append(",\"name\":").append(Json.quote(c.getSubjectX500Principal().getName()))
              .append(",\"issuer\":").append(Json.quote(c.getIssuerX500Principal().getName()))
              .append(",\"valid_from\":").append(Json.quote(iso.format(c.getNotBefore().toInstant().atOffset(ZoneOffset.UTC))))
              .append(",\"valid_to\":").append(Json.quote(iso.format(c.getNotAfter().toInstant().atOffset(ZoneOffset.UTC))))
              .append(",\"can_sign\":").append(whyNot.isEmpty())
              .append(",\"why_not\":").append(Json.quote(whyNot))
              .append('}');
        }
        return sb.append("]}").toString();
    }

    /**
     * Checks that every alias is on a connected token, valid now and meant for signing documents,
     * before anyone is asked for a PIN. A null alias stands for the signer certificate chosen when none is named.
     */
    public void checkAliases(List<String> aliases) throws Refusal {
        List<TokenDirectory.Entry> entries = TokenDirectory.scan(modulePath);
        for (String alias : aliases) find(entries, alias);
    }

    /** The name a stamp shows for the alias's certificate (null: the one chosen when none is named). */
    public String signerName(String alias) throws Refusal {
        return SignerKey.commonName(find(TokenDirectory.scan(modulePath), alias).certificate());
    }

    /**
     * The named certificate, or with no name the first one valid now that is meant for signing
     * documents (non-repudiation before digital signature); never one that is not valid now or
     * not meant for signing.
     */
    private static TokenDirectory.Entry find(List<TokenDirectory.Entry> entries, String alias) throws Refusal {
        if (entries.isEmpty()) throw new Refusal(503, "No token with a signing certificate is connected");
        if (alias == null) {
            TokenDirectory.Entry best = null;
            TokenDirectory.Entry firstInvalid = null;
            int bestRank = Integer.MAX_VALUE;
            for (TokenDirectory.Entry e : entries) {
                int rank = CertificateUse.signingRank(e.certificate());
                if (rank < 0) continue;
                if (!CertificateUse.validNow(e.certificate())) {
                    if (firstInvalid == null) firstInvalid = e;
                } else if (rank < bestRank) {
                    best = e;
                    bestRank = rank;
                }
            }
            if (best != null) return best;
            if (firstInvalid != null) throw CertificateUse.notValid(firstInvalid.alias(), firstInvalid.certificate());
            throw new Refusal(422, "No certificate on the connected tokens is meant for signing documents");
        }
        for (TokenDirectory.Entry e : entries) {
            if (e.alias().equals(alias)) {
                if (!CertificateUse.validNow(e.certificate())) throw CertificateUse.notValid(e.alias(), e.certificate());
                CertificateUse.requireSigning(e.alias(), e.certificate());
                return e;
            }
        }
        throw new Refusal(422, "No certificate with the alias \"" + alias + "\" is on a connected token");
    }

    /**
     * Opens a certificate's key for a holder: a request or a session. The holder's first key of a
     * token asks for the PIN; its further keys there share that login. A token that another holder
     * has logged in to is waited for within the deadline, then logged in to anew: a login is never
     * lent to anyone but the holder that made it.
     */
    public SignerKey open(String alias, Deadline deadline, Object holder) throws Refusal {
        return open(alias, List.of(), deadline, holder);
    }

    /**
     * The same, for a holder that will also open the keys of {@code alsoSigning}: the PIN prompt
     * names every signer among them whose key is on the same token, since the one login serves them all.
     */
    public SignerKey open(String alias, List<String> alsoSigning, Deadline deadline, Object holder) throws Refusal {
        List<TokenDirectory.Entry> entries = TokenDirectory.scan(modulePath);
        TokenDirectory.Entry entry = find(entries, alias);
        long slot = entry.slot();
        boolean loggedIn = claim(slot, entry.tokenLabel(), holder, deadline);
        boolean opened = false;
        try {
            Provider provider = provider(slot);
            KeyStore ks;
            try {
                ks = KeyStore.getInstance("PKCS11", provider);
            } catch (KeyStoreException e) {
                throw new Refusal(503, "The token \"" + entry.tokenLabel() + "\" cannot be used: " + e.getMessage());
            }
            if (loggedIn) {
                load(ks, null);
            } else {
                long wait = Math.max(5_000, deadline.remainingMillis() - SIGNING_RESERVE_MS);
                RequestTimes.lap(RequestTimes.CHECKS);
                List<String> signers = new ArrayList<>(List.of(SignerKey.commonName(entry.certificate())));
                for (String other : alsoSigning) {
                    for (TokenDirectory.Entry e : entries) {
                        if (e.alias().equals(other) && e.slot() == slot) signers.add(SignerKey.commonName(e.certificate()));
                    }
                }
                char[] pin = pins.ask(entry.tokenLabel(), signers, wait);
                RequestTimes.lap(RequestTimes.DIALOG);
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
                    synchronized (this) {
                        openKeys.merge(slot, 1, Integer::sum);
                    }
                    opened = true;
                    RequestTimes.lap(RequestTimes.LOGIN);
                    return new SignerKey(slot, provider, pk, chain);
                }
            } catch (java.security.GeneralSecurityException e) {
                throw new Refusal(502, "The token's keys cannot be read: " + e.getMessage());
            }
            throw new Refusal(422, "The token holds no private key for the certificate \"" + entry.alias() + "\"");
        } finally {
            if (!opened) releaseIfUnused(slot);
        }
    }

    /**
     * Makes the holder the token's holder, waiting while another one holds it. True when the
     * holder is logged in there already (it has a key of that token open).
     */
    private synchronized boolean claim(long slot, String label, Object holder, Deadline deadline) throws Refusal {
        while (true) {
            Object current = holders.get(slot);
            if (current == null) {
                holders.put(slot, holder);
                return false;
            }
            if (current == holder) return openKeys.getOrDefault(slot, 0) > 0;
            long wait = deadline.remainingMillis() - SIGNING_RESERVE_MS;
            if (wait <= 0) {
                throw new Refusal(409, "The token \"" + label + "\" is in use by another signing or an open signing"
                    + " session; try again when it has finished");
            }
            try {
                wait(wait);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new Refusal(500, "Waiting for the token was interrupted");
            }
        }
    }

    public void close(SignerKey key) {
        if (key == null) return;
        synchronized (this) {
            openKeys.merge(key.slot, -1, Integer::sum);
        }
        releaseIfUnused(key.slot);
    }

    /** Logs the token out and lets the next holder in once its holder has no key of it open. */
    private synchronized void releaseIfUnused(long slot) {
        if (openKeys.getOrDefault(slot, 0) > 0) return;
        openKeys.remove(slot);
        holders.remove(slot);
        if (providers.get(slot) instanceof AuthProvider auth) {
            try {
                auth.logout();
            } catch (LoginException | ProviderException e) {
                // A token that is gone is logged out.
            }
        }
        notifyAll();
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
