package com.corvane.quillcore.pdf;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.apache.fontbox.ttf.TTFParser;
import org.apache.fontbox.ttf.TrueTypeCollection;
import org.apache.fontbox.ttf.TrueTypeFont;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.font.PDFont;
import org.apache.pdfbox.pdmodel.font.PDType0Font;

/**
 * Fonts for the stamp's text, embedded as subsets, chosen per character: the regular or bold face
 * where it has the glyph, otherwise the first installed font in fontconfig's order for sans-serif
 * that has it (collections included). A character that no font has is refused, never drawn as a
 * placeholder.
 */
public final class StampFonts implements AutoCloseable {
    private static final String REGULAR = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    private static final String BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

    /** An installed font: its file, its index in a collection, its PostScript name, what it covers. */
    record Installed(String file, int index, String name, int[] ranges) {
        boolean covers(int cp) {
            // ranges holds first/last pairs in ascending order
            int lo = 0, hi = ranges.length / 2 - 1;
            while (lo <= hi) {
                int mid = (lo + hi) >>> 1;
                if (cp < ranges[2 * mid]) hi = mid - 1;
                else if (cp > ranges[2 * mid + 1]) lo = mid + 1;
                else return true;
            }
            return false;
        }

        boolean inCollection() {
            return file.toLowerCase(java.util.Locale.ROOT).endsWith(".ttc");
        }
    }

    /** fontconfig's list, asked for once per engine and only when a text needs more than the faces. */
    private static volatile List<Installed> fallbacks;

    /** A glyph (one code point) and the font that draws it. */
    public record Glyph(PDFont font, String text) {}

    private final PDDocument doc;
    private final Map<String, PDFont> loaded = new HashMap<>();
    private final Map<String, Boolean> missing = new HashMap<>();
    /** Parsed fonts this document's fonts read from, by key: given back when it is done. */
    private final Map<String, TrueTypeFont> borrowed = new HashMap<>();

    public StampFonts(PDDocument doc) {
        this.doc = doc;
    }

    /**
     * Parses the two faces ahead of the first stamp, so that no request waits for that. Called
     * once the engine listens; a face that cannot be read is left to the request to report.
     */
    public static void warmUp() {
        for (String file : new String[] {REGULAR, BOLD}) {
            if (!new File(file).isFile()) continue;
            String key = file + "#0";
            try {
                ParsedFonts.give(key, ParsedFonts.take(key, () -> parse(file)));
            } catch (IOException | RuntimeException e) {
                // the request that needs it says so
            }
        }
    }

    /** What idle parsed fonts may hold between requests, apart from what requests are admitted with. */
    public static long keptBytes() {
        return ParsedFonts.KEPT_BYTES;
    }

    /**
     * The fonts that stamps of a text with these characters parse, each with the heap a parsed
     * copy takes: the two faces, and for a character the faces lack, the first installed font
     * that has it. Letters of European scripts are the faces' own: no font list is asked for them.
     */
    public static Map<String, Long> needFor(java.util.BitSet codePoints) {
        Map<String, Long> out = new HashMap<>();
        for (String file : new String[] {REGULAR, BOLD}) {
            if (new File(file).isFile()) out.put(file + "#0", ParsedFonts.cost(file + "#0"));
        }
        for (int cp = codePoints.nextSetBit(0x530); cp >= 0; cp = codePoints.nextSetBit(cp + 1)) {
            for (Installed f : installed()) {
                if (!f.covers(cp)) continue;
                String key = f.file() + "#" + f.index();
                if (!f.file().equals(REGULAR) && !f.file().equals(BOLD)) out.putIfAbsent(key, ParsedFonts.cost(key));
                break;
            }
        }
        return out;
    }

    /**
     * Gives the parsed fonts back, once the document no longer reads them: after it has been
     * saved (the subsets are taken then) or given up.
     */
    @Override
    public void close() {
        borrowed.forEach(ParsedFonts::give);
        borrowed.clear();
    }

    /**
     * The text as glyphs, each with a font that has it; control characters, and joiners and
     * selectors that no font has, are left out. A character that no font can draw is never
     * replaced by a placeholder: {@link #missing} finds those first, and here they refuse.
     */
    public List<Glyph> glyphs(String text, boolean bold) throws IOException {
        PDFont face = face(bold);
        List<Glyph> out = new ArrayList<>();
        int[] cps = text.codePoints().toArray();
        for (int i = 0; i < cps.length; i++) {
            int end = i + 1;
            while (end < cps.length && Character.getType(cps[end]) == Character.NON_SPACING_MARK) end++;
            List<Glyph> composed = end > i + 1 ? composed(face, new String(cps, i, end - i)) : null;
            if (composed != null) {
                out.addAll(composed);
                i = end - 1;
                continue;
            }
            Glyph g = glyph(face, cps[i]);
            if (g != null) out.add(g);
            else if (!invisible(cps[i])) throw new IOException("No installed font can draw U+" + hex(cps[i]));
        }
        return out;
    }

    /**
     * A letter and the accents typed after it as the precomposed letter the font draws ("e" and
     * U+0301 as "é"), as its maker shaped it; null when there is none or no font has it.
     */
    private List<Glyph> composed(PDFont face, String cluster) throws IOException {
        String nfc = java.text.Normalizer.normalize(cluster, java.text.Normalizer.Form.NFC);
        if (nfc.equals(cluster)) return null;
        List<Glyph> out = new ArrayList<>();
        for (int cp : nfc.codePoints().toArray()) {
            Glyph g = glyph(face, cp);
            if (g == null) return null;
            out.add(g);
        }
        return out;
    }

    /** The characters of the text, each once, that no installed font can draw. */
    public List<Integer> missing(String text, boolean bold) throws IOException {
        PDFont face = face(bold);
        java.util.Set<Integer> out = new java.util.LinkedHashSet<>();
        for (int cp : text.codePoints().toArray()) {
            if (glyph(face, cp) == null && !invisible(cp)) out.add(cp);
        }
        return List.copyOf(out);
    }

    public static String hex(int cp) {
        return String.format("%04X", cp);
    }

    /** The glyph for one character (spaces as the space), or null when no font has it. */
    private Glyph glyph(PDFont face, int cp) throws IOException {
        if (Character.isISOControl(cp)) return null;
        // A no-break space keeps its glyph: the lines are not broken there.
        if (cp != 0xA0 && (Character.isWhitespace(cp) || Character.isSpaceChar(cp))) cp = ' ';
        String s = new String(Character.toChars(cp));
        if (draws(face, s)) return new Glyph(face, s);
        PDFont other = fallback(cp, s);
        if (other != null) return new Glyph(other, s);
        // A joined Arabic form that no font has: the plain letters, unjoined but as typed.
        if ((cp >= 0xFB50 && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF)) {
            String plain = java.text.Normalizer.normalize(s, java.text.Normalizer.Form.NFKC);
            if (!plain.equals(s)) {
                PDFont font = null;
                for (int p : plain.codePoints().toArray()) {
                    Glyph g = glyph(face, p);
                    if (g == null || (font != null && g.font() != font)) return null;
                    font = g.font();
                }
                return font == null ? null : new Glyph(font, plain);
            }
        }
        return null;
    }

    /** Characters that show nothing themselves: leaving them out changes no drawn letter. */
    private static boolean invisible(int cp) {
        return Character.isISOControl(cp) || Character.getType(cp) == Character.FORMAT
            || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF);
    }

    private PDFont face(boolean bold) throws IOException {
        String file = bold && new File(BOLD).isFile() ? BOLD : REGULAR;
        if (new File(file).isFile()) return load(file + "#0", () -> embed(file + "#0", () -> parse(file)));
        // Without the usual faces, fontconfig's first font serves as the face.
        for (Installed f : installed()) {
            PDFont font = load(f);
            if (font != null) return font;
        }
        throw new IOException("No font for the stamp's text is installed");
    }

    private PDFont fallback(int cp, String s) throws IOException {
        for (Installed f : installed()) {
            if (!f.covers(cp)) continue;
            PDFont font = load(f);
            if (font != null && draws(font, s)) return font;
        }
        return null;
    }

    private static boolean draws(PDFont font, String s) {
        try {
            font.encode(s);
            return true;
        } catch (IllegalArgumentException | IOException e) {
            return false;
        }
    }

    private interface Loader {
        PDFont load() throws IOException;
    }

    private PDFont load(String key, Loader loader) throws IOException {
        PDFont font = loaded.get(key);
        if (font == null) {
            font = loader.load();
            loaded.put(key, font);
        }
        return font;
    }

    /** The installed font for this document, or null when it cannot be read. */
    private PDFont load(Installed f) {
        String key = f.file() + "#" + f.index();
        if (missing.containsKey(key)) return null;
        try {
            if (!f.inCollection()) return load(key, () -> embed(key, () -> parse(f.file())));
            return load(key, () -> embed(key, () -> {
                TrueTypeCollection ttc;
                try (InputStream in = new FileInputStream(f.file())) {
                    ttc = new TrueTypeCollection(in);
                }
                TrueTypeFont ttf = ttc.getFontByName(f.name());
                if (ttf == null) throw new IOException("no " + f.name() + " in " + f.file());
                return ttf;
            }));
        } catch (IOException | RuntimeException e) {
            // A font that could not be parsed for lack of memory is not missing.
            com.corvane.quillcore.MemoryUse.rethrowIfShort(e);
            missing.put(key, true);
            return null;
        }
    }

    /** The font as this document's subset-embedded font, from a parsed copy lent to it. */
    private PDFont embed(String key, ParsedFonts.Parser parser) throws IOException {
        TrueTypeFont ttf = ParsedFonts.take(key, parser);
        borrowed.put(key, ttf);
        return PDType0Font.load(doc, ttf, true);
    }

    /**
     * Read from memory: a kept font holds no file open, and the subset, taken when the document
     * is saved, reads from the same bytes.
     */
    private static TrueTypeFont parse(String file) throws IOException {
        try (InputStream in = new FileInputStream(file)) {
            return new TTFParser().parse(in);
        }
    }

    static List<Installed> installed() {
        List<Installed> list = fallbacks;
        if (list == null) {
            synchronized (StampFonts.class) {
                list = fallbacks;
                if (list == null) {
                    list = askFontconfig();
                    fallbacks = list;
                }
            }
        }
        return list;
    }

    /**
     * Upright TrueType fonts in fontconfig's order of preference for sans-serif, with the
     * characters each covers. Colour (bitmap emoji) fonts and PostScript-outline fonts are left
     * out: the library embeds outlines of TrueType fonts only.
     */
    private static List<Installed> askFontconfig() {
        List<Installed> out = new ArrayList<>();
        try {
            Process p = new ProcessBuilder("fc-match", "-s", "--format",
                "%{file}\\t%{index}\\t%{fontformat}\\t%{slant}\\t%{color}\\t%{postscriptname}\\t%{charset}\\n",
                "sans-serif")
                .redirectError(ProcessBuilder.Redirect.DISCARD)
                .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null"))).start();
            String text;
            try (InputStream in = p.getInputStream()) {
                text = new String(in.readAllBytes(), StandardCharsets.UTF_8);
            }
            if (!p.waitFor(10, TimeUnit.SECONDS)) p.destroyForcibly();
            for (String line : text.split("\n")) {
                String[] f = line.split("\t", -1);
                if (f.length < 7 || !f[2].equals("TrueType") || !f[3].equals("0") || f[4].startsWith("True")) continue;
                String lower = f[0].toLowerCase(java.util.Locale.ROOT);
                if (!(lower.endsWith(".ttf") || lower.endsWith(".ttc")) || !new File(f[0]).isFile()) continue;
                int[] ranges = ranges(f[6]);
                if (ranges.length > 0) out.add(new Installed(f[0], Integer.parseInt(f[1].strip()), f[5], ranges));
            }
        } catch (IOException | NumberFormatException e) {
            // no fontconfig: the faces alone
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return List.copyOf(out);
    }

    /** fontconfig's charset text ("20-7e a0-17f 2010") as first/last pairs. */
    static int[] ranges(String charset) {
        List<int[]> pairs = new ArrayList<>();
        for (String part : charset.strip().split("\\s+")) {
            if (part.isEmpty()) continue;
            int dash = part.indexOf('-');
            try {
                int first = Integer.parseInt(dash < 0 ? part : part.substring(0, dash), 16);
                int last = dash < 0 ? first : Integer.parseInt(part.substring(dash + 1), 16);
                pairs.add(new int[] {first, last});
            } catch (NumberFormatException e) {
                return new int[0];
            }
        }
        pairs.sort((x, y) -> Integer.compare(x[0], y[0]));
        int[] out = new int[pairs.size() * 2];
        for (int i = 0; i < pairs.size(); i++) {
            out[2 * i] = pairs.get(i)[0];
            out[2 * i + 1] = pairs.get(i)[1];
        }
        return out;
    }
}
