package com.corvane.quillcore.pdf;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.apache.fontbox.ttf.CmapLookup;
import org.apache.fontbox.ttf.TTFParser;
import org.apache.fontbox.ttf.TrueTypeFont;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.font.PDFont;
import org.apache.pdfbox.pdmodel.font.PDType0Font;

/**
 * Fonts for the stamp's text, embedded as subsets. The regular and bold faces serve every text
 * they cover; for a text in another script, fontconfig names an installed TrueType font that
 * covers it. Characters that no font covers are drawn as '?'.
 */
public final class StampFonts {
    private static final String[] REGULAR = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
    private static final String[] BOLD = {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};

    /** Parsed character maps of font files, shared by all requests. */
    private static final Map<String, CmapLookup> COVERAGE = new HashMap<>();
    /** fontconfig's answer per code point (null: no font covers it). */
    private static final Map<Integer, String> FALLBACK = new HashMap<>();

    private final PDDocument doc;
    private final Map<String, PDFont> loaded = new HashMap<>();

    public StampFonts(PDDocument doc) {
        this.doc = doc;
    }

    /** A font for the text and the text reduced to what that font can draw. */
    public record Choice(PDFont font, String text) {}

    public Choice choose(String text, boolean bold) throws IOException {
        String clean = text.codePoints().filter(cp -> !Character.isISOControl(cp))
            .collect(StringBuilder::new, StringBuilder::appendCodePoint, StringBuilder::append).toString();
        String primary = firstExisting(bold ? BOLD : REGULAR);
        if (primary == null) primary = firstExisting(REGULAR);
        List<String> candidates = new ArrayList<>();
        if (primary != null) candidates.add(primary);
        for (int cp : clean.codePoints().toArray()) {
            if (cp == ' ' || (primary != null && covers(primary, cp))) continue;
            String other = fallbackFor(cp);
            if (other != null && !candidates.contains(other)) candidates.add(other);
        }
        // The font that covers most of the text wins; the rest becomes '?'.
        String best = null;
        int bestCount = -1;
        for (String file : candidates) {
            int n = (int) clean.codePoints().filter(cp -> covers(file, cp)).count();
            if (n > bestCount) {
                best = file;
                bestCount = n;
            }
        }
        if (best == null) throw new IOException("No font for the stamp's text is installed");
        final String chosen = best;
        String drawable = clean.codePoints().map(cp -> cp == ' ' || covers(chosen, cp) ? cp : '?')
            .collect(StringBuilder::new, StringBuilder::appendCodePoint, StringBuilder::append).toString();
        PDFont font = loaded.get(chosen);
        if (font == null) {
            font = PDType0Font.load(doc, new File(chosen));
            loaded.put(chosen, font);
        }
        return new Choice(font, drawable);
    }

    private static String firstExisting(String[] files) {
        for (String f : files) {
            if (new File(f).isFile()) return f;
        }
        return null;
    }

    private static synchronized boolean covers(String file, int cp) {
        CmapLookup cmap = COVERAGE.get(file);
        if (cmap == null && !COVERAGE.containsKey(file)) {
            try (TrueTypeFont ttf = new TTFParser().parse(new File(file))) {
                cmap = ttf.getUnicodeCmapLookup(false);
                // Read every mapping now: the lookup must outlive the parsed file.
                if (cmap != null) cmap.getGlyphId('A');
            } catch (IOException | RuntimeException e) {
                cmap = null;
            }
            COVERAGE.put(file, cmap);
        }
        return cmap != null && cmap.getGlyphId(cp) > 0;
    }

    private static synchronized String fallbackFor(int cp) {
        if (FALLBACK.containsKey(cp)) return FALLBACK.get(cp);
        String found = null;
        try {
            Process p = new ProcessBuilder("fc-list", ":charset=" + Integer.toHexString(cp), "file")
                .redirectErrorStream(true).redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null"))).start();
            String out;
            try (InputStream in = p.getInputStream()) {
                out = new String(in.readNBytes(1 << 20), StandardCharsets.UTF_8);
            }
            p.waitFor(5, TimeUnit.SECONDS);
            List<String> files = new ArrayList<>();
            for (String line : out.split("\n")) {
                String f = line.strip();
                if (f.endsWith(":")) f = f.substring(0, f.length() - 1);
                if (f.toLowerCase().endsWith(".ttf")) files.add(f);
            }
            files.sort(null);
            for (String f : files) {
                if (covers(f, cp)) {
                    found = f;
                    break;
                }
            }
        } catch (IOException e) {
            found = null;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        FALLBACK.put(cp, found);
        return found;
    }
}
