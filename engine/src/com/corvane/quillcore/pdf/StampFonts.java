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
import org.apache.fontbox.ttf.CmapLookup;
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
 * placeholder. Each font shapes its text through the runtime's font of the same file.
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

    /** The runtime's fonts for shaping, by key: made once per engine, shared (they are immutable). */
    private static final Map<String, java.awt.Font> SHAPERS = new java.util.concurrent.ConcurrentHashMap<>();

    static {
        // The runtime's font layout needs no display.
        if (System.getProperty("java.awt.headless") == null) System.setProperty("java.awt.headless", "true");
    }

    /**
     * A font the stamp's text is drawn in: its key (file and index in a collection), its parsed
     * outlines and characters, and the runtime's font of the same file, which shapes the text.
     */
    public static final class Face {
        private final String key;
        private final TrueTypeFont ttf;
        private final CmapLookup cmap;
        private final java.awt.Font awt;

        private Face(String key, TrueTypeFont ttf, java.awt.Font awt) throws IOException {
            this.key = key;
            this.ttf = ttf;
            this.cmap = ttf.getUnicodeCmapLookup(false);
            this.awt = awt;
        }

        String key() {
            return key;
        }

        java.awt.Font awt() {
            return awt;
        }

        TrueTypeFont ttf() {
            return ttf;
        }

        boolean has(int cp) {
            return cmap != null && cmap.getGlyphId(cp) > 0;
        }
    }

    private final PDDocument doc;
    private final Map<String, Face> loaded = new HashMap<>();
    private final Map<String, Boolean> missing = new HashMap<>();
    private final Map<String, Embedded> embedded = new HashMap<>();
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
                TrueTypeFont ttf = ParsedFonts.take(key, () -> parse(file));
                try {
                    Shaping.warmUp(new Face(key, ttf, shaper(key, file, null)));
                } finally {
                    ParsedFonts.give(key, ttf);
                }
            } catch (IOException | RuntimeException | java.awt.FontFormatException e) {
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
     * The text as it is shaped: control characters left out, spaces as the space (a no-break space
     * kept: lines are not broken there).
     */
    static String clean(String text) {
        StringBuilder out = new StringBuilder(text.length());
        text.codePoints().forEach(cp -> {
            if (Character.isISOControl(cp)) return;
            if (cp != 0xA0 && (Character.isWhitespace(cp) || Character.isSpaceChar(cp))) cp = ' ';
            out.appendCodePoint(cp);
        });
        return out.toString();
    }

    /**
     * The face that draws each char of the (clean) text: the regular or bold face where it has
     * the character, else the first installed font that has it. A mark, a joiner or a selector
     * goes with its letter's font where that font has it (or shows nothing for it), so that the
     * shaping engine sets them together. A character that no font draws refuses: {@link #missing}
     * finds those first.
     */
    Face[] faces(String text, boolean bold) throws IOException {
        Face face = face(bold);
        Face[] out = new Face[text.length()];
        for (int i = 0; i < text.length(); ) {
            int cp = text.codePointAt(i), n = Character.charCount(cp);
            Face f;
            if (i > 0 && Shaping.extending(text, i) && (out[i - 1].has(cp) || invisible(cp))) f = out[i - 1];
            else if (i > 0 && cp == ' ' && out[i - 1].has(' ')) f = out[i - 1];
            else if (face.has(cp) || invisible(cp)) f = face;
            else f = fallback(cp);
            if (f == null) throw new IOException("No installed font can draw U+" + hex(cp));
            for (int k = 0; k < n; k++) out[i + k] = f;
            i += n;
        }
        return out;
    }

    /** The characters of the text, each once, that no installed font can draw. */
    public List<Integer> missing(String text, boolean bold) throws IOException {
        Face face = face(bold);
        java.util.Set<Integer> out = new java.util.LinkedHashSet<>();
        for (int cp : clean(text).codePoints().toArray()) {
            if (!face.has(cp) && !invisible(cp) && fallback(cp) == null) out.add(cp);
        }
        return List.copyOf(out);
    }

    public static String hex(int cp) {
        return String.format("%04X", cp);
    }

    /** Characters that show nothing themselves: the shaping engine leaves them out where a font lacks them. */
    private static boolean invisible(int cp) {
        return Character.isISOControl(cp) || Character.getType(cp) == Character.FORMAT
            || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF);
    }

    private Face face(boolean bold) throws IOException {
        String file = bold && new File(BOLD).isFile() ? BOLD : REGULAR;
        if (new File(file).isFile()) {
            Face f = load(new Installed(file, 0, null, new int[0]));
            if (f != null) return f;
        }
        // Without the usual faces, fontconfig's first font serves as the face.
        for (Installed f : installed()) {
            Face face = load(f);
            if (face != null) return face;
        }
        throw new IOException("No font for the stamp's text is installed");
    }

    private Face fallback(int cp) throws IOException {
        for (Installed f : installed()) {
            if (!f.covers(cp)) continue;
            Face font = load(f);
            if (font != null && font.has(cp)) return font;
        }
        return null;
    }

    /** The installed font for this document, or null when it cannot be read. */
    private Face load(Installed f) {
        String key = f.file() + "#" + f.index();
        Face face = loaded.get(key);
        if (face != null || missing.containsKey(key)) return face;
        try {
            TrueTypeFont ttf = ParsedFonts.take(key, () -> {
                if (!f.inCollection()) return parse(f.file());
                TrueTypeCollection ttc;
                try (InputStream in = new FileInputStream(f.file())) {
                    ttc = new TrueTypeCollection(in);
                }
                TrueTypeFont font = ttc.getFontByName(f.name());
                if (font == null) throw new IOException("no " + f.name() + " in " + f.file());
                return font;
            });
            borrowed.put(key, ttf);
            face = new Face(key, ttf, shaper(key, f.file(), f.inCollection() ? f.name() : null));
            loaded.put(key, face);
            return face;
        } catch (IOException | RuntimeException | java.awt.FontFormatException e) {
            // A font that could not be parsed for lack of memory is not missing.
            com.corvane.quillcore.MemoryUse.rethrowIfShort(e);
            missing.put(key, true);
            return null;
        }
    }

    /** The runtime's font of the file (of the collection, the one of that PostScript name), at the shaping size. */
    private static java.awt.Font shaper(String key, String file, String name)
            throws IOException, java.awt.FontFormatException {
        java.awt.Font font = SHAPERS.get(key);
        if (font != null) return font;
        if (name == null) {
            font = java.awt.Font.createFont(java.awt.Font.TRUETYPE_FONT, new File(file));
        } else {
            for (java.awt.Font f : java.awt.Font.createFonts(new File(file))) {
                if (f.getPSName().equals(name)) font = f;
            }
            if (font == null) throw new IOException("no " + name + " in " + file);
        }
        font = font.deriveFont(Shaping.UNITS);
        java.awt.Font had = SHAPERS.putIfAbsent(key, font);
        return had != null ? had : font;
    }

    /**
     * The face as this document's font, holding the glyphs drawn (by their ids in the font file)
     * and the characters of the text: the library's own subsetter takes characters only, so the
     * glyphs a shaping engine substitutes (joined forms, conjuncts, tailless letters) are added to
     * its set. The glyphs' ids in the embedded font are given through {@code renumbered}.
     */
    Embedded embed(Face face, java.util.Set<Integer> gids, java.util.Set<Integer> codePoints) throws IOException {
        // Stamps of one document share a font while it holds their glyphs (a box on every page).
        Embedded had = embedded.get(face.key());
        if (had != null && had.renumbered().keySet().containsAll(gids) && had.chars().containsAll(codePoints)) return had;
        if (had != null) {
            gids = new java.util.TreeSet<>(gids);
            gids.addAll(had.renumbered().keySet());
            codePoints = new java.util.TreeSet<>(codePoints);
            codePoints.addAll(had.chars());
        }
        org.apache.fontbox.ttf.TTFSubsetter subsetter = new org.apache.fontbox.ttf.TTFSubsetter(face.ttf(), KEPT_TABLES);
        // Its character map takes the first plane only; the glyphs of the others come by id.
        for (int cp : codePoints) if (cp <= 0xFFFF) subsetter.add(cp);
        try {
            java.lang.reflect.Field f = org.apache.fontbox.ttf.TTFSubsetter.class.getDeclaredField("glyphIds");
            f.setAccessible(true);
            @SuppressWarnings("unchecked")
            java.util.Set<Integer> set = (java.util.Set<Integer>) f.get(subsetter);
            set.addAll(gids);
        } catch (ReflectiveOperationException | RuntimeException e) {
            throw new IOException("cannot embed the glyphs of " + face.key() + ": " + e, e);
        }
        Map<Integer, Integer> newToOld = subsetter.getGIDMap();
        Map<Integer, Integer> oldToNew = new HashMap<>();
        newToOld.forEach((n, o) -> oldToNew.put(o, n));
        subsetter.setPrefix(tag(newToOld));
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        subsetter.writeToStream(out);
        PDFont font = PDType0Font.load(doc, new java.io.ByteArrayInputStream(out.toByteArray()), false);
        Embedded made = new Embedded(font, oldToNew, java.util.Set.copyOf(codePoints));
        embedded.put(face.key(), made);
        return made;
    }

    /**
     * The tables an embedded font keeps: what draws its glyphs, and what the library reads to
     * describe it. Its shaping tables stay behind: the glyphs are drawn as already shaped.
     */
    private static final List<String> KEPT_TABLES = List.of("head", "hhea", "loca", "maxp", "cvt ", "prep", "glyf",
        "hmtx", "fpgm", "gasp", "OS/2", "cmap", "name", "post");

    /** A face embedded: the document's font and each glyph's id in it by its id in the file. */
    record Embedded(PDFont font, Map<Integer, Integer> renumbered, java.util.Set<Integer> chars) {}

    /** A subset's name tag: six capitals from the glyphs it holds. */
    private static String tag(Map<Integer, Integer> glyphs) {
        long h = glyphs.hashCode() & 0xffffffffL;
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < 6; i++) {
            b.append((char) ('A' + h % 26));
            h /= 26;
        }
        return b.append('+').toString();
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
