package com.corvane.quillcore;

import com.corvane.quillcore.pdf.Box;
import com.corvane.quillcore.pdf.Certification;
import com.corvane.quillcore.pdf.ImageStamper;
import com.corvane.quillcore.pdf.PageGeometry;
import com.corvane.quillcore.pdf.PdfFiles;
import com.corvane.quillcore.pdf.Placement;
import com.corvane.quillcore.pdf.SignatureWriter;
import com.corvane.quillcore.pdf.StampChecks;
import com.corvane.quillcore.pdf.StampContent;
import com.corvane.quillcore.pdf.StampImage;
import com.corvane.quillcore.token.Sessions;
import com.corvane.quillcore.token.SignerKey;
import com.corvane.quillcore.token.Tokens;
import java.io.File;
import java.io.IOException;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.GregorianCalendar;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.apache.pdfbox.pdmodel.PDDocument;

/**
 * What each endpoint does with a document: image stamps, signatures with token keys, several
 * signers in turn, and the sessions that keep one login for a batch.
 */
public final class SigningService {
    private static final DateTimeFormatter STAMP_DATE = DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm:ss XXX");

    private final Tokens tokens;
    private final Sessions sessions;

    public SigningService(Tokens tokens, Sessions sessions) {
        this.tokens = tokens;
        this.sessions = sessions;
    }

    /** Where a signing step gets the key for a signer's alias. */
    private interface KeySource {
        SignerKey keyFor(String alias) throws Refusal;
    }

    /** The name a signer's stamp shows, known before the key is opened (no PIN). */
    private interface SignerNames {
        String nameFor(String alias) throws Refusal;
    }

    /** Keys opened for one request, each asked for once and closed when the request ends. */
    private final class RequestKeys implements KeySource, AutoCloseable {
        private final Map<String, SignerKey> open = new HashMap<>();
        private final Deadline deadline;
        /** Every signer of the request: a login they share names them all. */
        private final List<String> signers;

        RequestKeys(Deadline deadline) {
            this(deadline, List.of());
        }

        RequestKeys(Deadline deadline, List<String> signers) {
            this.deadline = deadline;
            this.signers = signers;
        }

        @Override
        public SignerKey keyFor(String alias) throws Refusal {
            SignerKey key = open.get(alias);
            if (key == null) {
                key = tokens.open(alias, signers, deadline, this);
                open.put(alias, key);
            }
            return key;
        }

        @Override
        public void close() {
            open.values().forEach(tokens::close);
        }
    }

    public String certificatesJson() throws Refusal {
        return tokens.certificatesJson();
    }

    /**
     * POST /sign: every box stamped, or signed with one signature by the certificate its positions
     * name (all the same one), or by the first signing certificate when none is named.
     */
    public File sign(File pdf, SignMeta meta, File work, Deadline deadline) throws Refusal {
        // A stamp alone has no signer: what its positions name is not asked for.
        if (meta.wantsSignature()) refuseEmptyNames(meta);
        String chosen = meta.wantsSignature()
            ? oneCertificate(meta, "one signing has one signer; choose one signer for every box") : null;
        if (chosen != null) tokens.checkAliases(List.of(chosen));
        try (RequestKeys keys = new RequestKeys(deadline)) {
            return apply(pdf, meta, work, alias -> keys.keyFor(chosen), alias -> tokens.signerName(chosen), false);
        }
    }

    /**
     * The certificate that every position names, or null when none names one; refused when
     * positions name different ones ({@code why} says what allows only one), or some name one and
     * others none.
     */
    private static String oneCertificate(SignMeta meta, String why) throws Refusal {
        String alias = null;
        boolean unnamed = false;
        int n = 0;
        for (SignMeta.Position p : meta.positions) {
            n++;
            String a = named(p);
            if (a == null) {
                unnamed = true;
            } else if (alias == null) {
                alias = a;
            } else if (!alias.equals(a)) {
                throw Refusal.unprocessable("Position " + n + " names another certificate than position 1; " + why);
            }
        }
        if (alias != null && unnamed) {
            throw Refusal.unprocessable("Every position names the same certificate, or none does");
        }
        return alias;
    }

    /**
     * An empty certificate name is a client's mistake, not a wish for the default certificate:
     * refused as a position that names none where one is needed.
     */
    private static void refuseEmptyNames(SignMeta meta) throws Refusal {
        int n = 0;
        for (SignMeta.Position p : meta.positions) {
            n++;
            if (p.certAlias() != null && p.certAlias().isEmpty()) throw noCertificate(n);
        }
    }

    private static Refusal noCertificate(int position) {
        return Refusal.unprocessable("Position " + position + " has no certificate");
    }

    /** POST /sign/multi: one signature per certificate over its boxes, one signer after another. */
    public File signMulti(File pdf, SignMeta meta, File work, Deadline deadline) throws Refusal {
        List<String> aliases = new ArrayList<>();
        if (meta.wantsSignature()) {
            int n = 0;
            for (SignMeta.Position p : meta.positions) {
                n++;
                if (named(p) == null) throw noCertificate(n);
                aliases.add(p.certAlias());
            }
            tokens.checkAliases(aliases);
        }
        try (RequestKeys keys = new RequestKeys(deadline, aliases)) {
            return apply(pdf, meta, work, keys::keyFor, tokens::signerName, true);
        }
    }

    public record Started(String token, File pdf) {}

    /** POST /session/start: logs in, signs the first document and opens the session. */
    public Started startSession(File pdf, SignMeta meta, File work, Deadline deadline) throws Refusal {
        if (meta.wantsSignature()) refuseEmptyNames(meta);
        // The session keeps one login, so its positions name one certificate, or none.
        String alias = oneCertificate(meta, "a session signs with one certificate");
        if (alias != null && meta.wantsSignature()) tokens.checkAliases(List.of(alias));
        String[] id = new String[1];
        Sessions.Session session = sessions.open(null, alias, id);
        boolean ok = false;
        try {
            File out = signInSession(session, pdf, meta, work, deadline);
            ok = true;
            return new Started(id[0], out);
        } finally {
            sessions.release(session);
            if (!ok) sessions.end(id[0]);
        }
    }

    /** POST /session/sign: signs with the session's key, without asking again. */
    public File signInSession(String token, File pdf, SignMeta meta, File work, Deadline deadline) throws Refusal {
        if (meta.wantsSignature()) refuseEmptyNames(meta);
        Sessions.Session session = sessions.acquire(token);
        try {
            int n = 0;
            for (SignMeta.Position p : meta.positions) {
                n++;
                String a = named(p);
                if (a != null && !a.equals(session.alias())) {
                    throw Refusal.unprocessable("Position " + n + " names another certificate than the session's");
                }
            }
            return signInSession(session, pdf, meta, work, deadline);
        } finally {
            sessions.release(session);
        }
    }

    private static String named(SignMeta.Position p) {
        return p.certAlias() == null || p.certAlias().isEmpty() ? null : p.certAlias();
    }

    private File signInSession(Sessions.Session session, File pdf, SignMeta meta, File work, Deadline deadline)
            throws Refusal {
        synchronized (session) {
            String alias = session.alias();
            return apply(pdf, meta, work, a -> {
                if (session.key() == null) session.setKey(tokens.open(alias, deadline, session));
                return session.key();
            }, a -> session.key() != null ? session.key().signerName() : tokens.signerName(alias), false);
        }
    }

    public boolean endSession(String token) {
        return sessions.end(token);
    }

    /**
     * Stamps or signs the document. Signing makes one signature per signer (each alias when
     * {@code bySigner}, else one for all boxes) over all of that signer's boxes; each further
     * signer signs the previous one's output, so that every signature covers the earlier ones.
     */
    private static File apply(File pdf, SignMeta meta, File work, KeySource keys, SignerNames names,
                              boolean bySigner) throws Refusal {
        if (meta.wantsImage()) ImageStamper.checkImage(meta.image);
        PdfFiles.Source checked = PdfFiles.checked(pdf, work);
        File source = checked.file();
        PDDocument doc = PdfFiles.open(checked);
        boolean keyAsked = false;
        try {
            List<Placement.Placed> placed = Placement.resolve(doc, meta);
            Map<String, List<Box>> signers = new LinkedHashMap<>();
            for (Placement.Placed p : placed) {
                signers.computeIfAbsent(bySigner ? p.alias() : null, a -> new ArrayList<>()).add(p.box());
            }
            Certification.check(doc, !meta.wantsSignature(), signers.values());
            if (!meta.wantsSignature()) {
                List<Box> boxes = placed.stream().map(Placement.Placed::box).toList();
                File out = new File(work, "stamped.pdf");
                ImageStamper.stamp(doc, boxes, content(meta, null, ZonedDateTime.now()), out);
                RequestTimes.lap(RequestTimes.SIGNING);
                return out;
            }
            checkStamps(doc, meta, signers, names);
            File current = source;
            int n = 0;
            for (Map.Entry<String, List<Box>> signer : signers.entrySet()) {
                keyAsked = true;
                SignerKey key = keys.keyFor(signer.getKey());
                // One moment for the stamp, /M and the signature, taken once the key is ready.
                ZonedDateTime now = ZonedDateTime.now();
                if (n > 0) {
                    doc.close();
                    doc = PdfFiles.open(current);
                }
                File out = new File(work, "signed-" + (++n) + ".pdf");
                SignatureWriter.sign(doc, signer.getValue(), content(meta, key.signerName(), now),
                    new SignatureWriter.Details(meta.reason, meta.location, GregorianCalendar.from(now)), key, out);
                RequestTimes.lap(RequestTimes.SIGNING);
                if (current != pdf && current != source) current.delete();
                current = out;
            }
            return current;
        } catch (StampChecks.BoxTooSmall e) {
            throw Refusal.unprocessable(tooSmall(e, meta));
        } catch (StampImage.Unreadable e) {
            // The same bytes were read before: failing now, the reading ran short of memory.
            OutOfMemoryError lack = new OutOfMemoryError("the signature image could not be read again");
            lack.initCause(e);
            throw lack;
        } catch (StampChecks.MissingGlyphs e) {
            throw Refusal.unprocessable(e.getMessage());
        } catch (RuntimeException e) {
            // A lack of memory, however wrapped (a close() that failed too), is never the document's fault.
            MemoryUse.rethrowIfShort(e);
            // Before the token is asked, the library's answer to a damaged document that it gives
            // up on (a wrong type, a missing object); logged, as an engine fault would be.
            if (keyAsked) throw e;
            System.err.println("quillcore: the document could not be used: " + e);
            throw Refusal.unprocessable("The PDF is damaged and cannot be signed");
        } catch (IOException e) {
            MemoryUse.rethrowIfShort(e);
            throw new Refusal(500, "Signing failed: " + e.getMessage(), e);
        } finally {
            try {
                doc.close();
            } catch (IOException e) {
                // only the temporary buffers go with it
            }
        }
    }

    /**
     * Refuses, before any PIN, a stamp that cannot show what was typed, or a box too small to show
     * its signer's details. The date laid out is now's, as wide as the one taken after the PIN
     * (same zone, same digits' width).
     */
    private static void checkStamps(PDDocument doc, SignMeta meta, Map<String, List<Box>> signers,
                                    SignerNames names) throws Refusal, IOException {
        ZonedDateTime now = ZonedDateTime.now();
        try (PDDocument scratch = new PDDocument(); StampChecks checks = new StampChecks(scratch)) {
            List<StampContent> contents = new ArrayList<>();
            for (String signer : signers.keySet()) contents.add(content(meta, names.nameFor(signer), now));
            for (StampContent c : contents) checks.checkText(c);
            int n = 0;
            for (List<Box> boxes : signers.values()) {
                // Beside anchor text only the sides to grow are named: the other keeps its field's value.
                checks.checkFits(boxes, contents.get(n++), page -> {
                    PageGeometry g = new PageGeometry(doc.getPage(page));
                    return new StampChecks.Size(g.displayWidth(), g.displayHeight());
                }, meta.textPlacement);
            }
        }
    }

    /**
     * What to change so that the details fit: the Width and Height fields beside anchor text, or
     * a drawn box's size; both in points of the page as the user sees it.
     */
    private static String tooSmall(StampChecks.BoxTooSmall e, SignMeta meta) {
        StampChecks.Points fits = e.fits();
        if (meta.textPlacement) {
            String text = "The signature details do not fit the " + meta.searchWidth + " \u00d7 " + meta.searchHeight
                + " pt box beside \"" + meta.searchText + "\"";
            if (fits == null) return text + ", nor does any box on page " + e.page() + ": leave out some details";
            int w = fits.width(), h = fits.height();
            List<String> make = new ArrayList<>();
            if (w > meta.searchWidth) make.add("Width (points) at least " + w);
            if (h > meta.searchHeight) make.add("Height (points) at least " + h);
            // A box as large as the page and still too small: no size to name.
            if (make.isEmpty()) return text + ": leave out some details";
            return text + ": make " + String.join(" and ", make);
        }
        if (fits == null) return e.getMessage();
        return "The signature box on page " + e.page() + " is too small for the signature details: make it at least "
            + fits.width() + " \u00d7 " + fits.height() + " pt";
    }

    private static StampContent content(SignMeta meta, String signer, ZonedDateTime when) {
        return new StampContent(meta.appearanceStyle, meta.wantsImage() ? meta.image : new byte[0], signer,
            when.format(STAMP_DATE), meta.reason, meta.location, meta.customFields,
            meta.showVerifiedBadge && signer != null);
    }
}
