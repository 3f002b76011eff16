package com.corvane.quillcore.pdf;

import java.text.Bidi;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * What the PDF library leaves to its caller for right-to-left and joined scripts: Arabic letters
 * get the joined form their neighbours ask for (the presentation forms that fonts carry), a vowel
 * sign written before its consonant (Devanagari's short i) goes before it, and each line is put
 * in the order it is read on the page, right-to-left runs reversed. Conjuncts are not formed: their
 * consonants show with the virama, which spells the same word.
 */
final class Shaping {
    /** Per letter: the letter, then its isolated, final, initial and medial forms (0: none). */
    private static final int[] FORMS = {
        0x0621, 0xFE80, 0x0000, 0x0000, 0x0000,
        0x0622, 0xFE81, 0xFE82, 0x0000, 0x0000,
        0x0623, 0xFE83, 0xFE84, 0x0000, 0x0000,
        0x0624, 0xFE85, 0xFE86, 0x0000, 0x0000,
        0x0625, 0xFE87, 0xFE88, 0x0000, 0x0000,
        0x0626, 0xFE89, 0xFE8A, 0xFE8B, 0xFE8C,
        0x0627, 0xFE8D, 0xFE8E, 0x0000, 0x0000,
        0x0628, 0xFE8F, 0xFE90, 0xFE91, 0xFE92,
        0x0629, 0xFE93, 0xFE94, 0x0000, 0x0000,
        0x062A, 0xFE95, 0xFE96, 0xFE97, 0xFE98,
        0x062B, 0xFE99, 0xFE9A, 0xFE9B, 0xFE9C,
        0x062C, 0xFE9D, 0xFE9E, 0xFE9F, 0xFEA0,
        0x062D, 0xFEA1, 0xFEA2, 0xFEA3, 0xFEA4,
        0x062E, 0xFEA5, 0xFEA6, 0xFEA7, 0xFEA8,
        0x062F, 0xFEA9, 0xFEAA, 0x0000, 0x0000,
        0x0630, 0xFEAB, 0xFEAC, 0x0000, 0x0000,
        0x0631, 0xFEAD, 0xFEAE, 0x0000, 0x0000,
        0x0632, 0xFEAF, 0xFEB0, 0x0000, 0x0000,
        0x0633, 0xFEB1, 0xFEB2, 0xFEB3, 0xFEB4,
        0x0634, 0xFEB5, 0xFEB6, 0xFEB7, 0xFEB8,
        0x0635, 0xFEB9, 0xFEBA, 0xFEBB, 0xFEBC,
        0x0636, 0xFEBD, 0xFEBE, 0xFEBF, 0xFEC0,
        0x0637, 0xFEC1, 0xFEC2, 0xFEC3, 0xFEC4,
        0x0638, 0xFEC5, 0xFEC6, 0xFEC7, 0xFEC8,
        0x0639, 0xFEC9, 0xFECA, 0xFECB, 0xFECC,
        0x063A, 0xFECD, 0xFECE, 0xFECF, 0xFED0,
        0x0641, 0xFED1, 0xFED2, 0xFED3, 0xFED4,
        0x0642, 0xFED5, 0xFED6, 0xFED7, 0xFED8,
        0x0643, 0xFED9, 0xFEDA, 0xFEDB, 0xFEDC,
        0x0644, 0xFEDD, 0xFEDE, 0xFEDF, 0xFEE0,
        0x0645, 0xFEE1, 0xFEE2, 0xFEE3, 0xFEE4,
        0x0646, 0xFEE5, 0xFEE6, 0xFEE7, 0xFEE8,
        0x0647, 0xFEE9, 0xFEEA, 0xFEEB, 0xFEEC,
        0x0648, 0xFEED, 0xFEEE, 0x0000, 0x0000,
        0x0649, 0xFEEF, 0xFEF0, 0xFBE8, 0xFBE9,
        0x064A, 0xFEF1, 0xFEF2, 0xFEF3, 0xFEF4,
        0x0671, 0xFB50, 0xFB51, 0x0000, 0x0000,
        0x0677, 0xFBDD, 0x0000, 0x0000, 0x0000,
        0x0679, 0xFB66, 0xFB67, 0xFB68, 0xFB69,
        0x067A, 0xFB5E, 0xFB5F, 0xFB60, 0xFB61,
        0x067B, 0xFB52, 0xFB53, 0xFB54, 0xFB55,
        0x067E, 0xFB56, 0xFB57, 0xFB58, 0xFB59,
        0x067F, 0xFB62, 0xFB63, 0xFB64, 0xFB65,
        0x0680, 0xFB5A, 0xFB5B, 0xFB5C, 0xFB5D,
        0x0683, 0xFB76, 0xFB77, 0xFB78, 0xFB79,
        0x0684, 0xFB72, 0xFB73, 0xFB74, 0xFB75,
        0x0686, 0xFB7A, 0xFB7B, 0xFB7C, 0xFB7D,
        0x0687, 0xFB7E, 0xFB7F, 0xFB80, 0xFB81,
        0x0688, 0xFB88, 0xFB89, 0x0000, 0x0000,
        0x068C, 0xFB84, 0xFB85, 0x0000, 0x0000,
        0x068D, 0xFB82, 0xFB83, 0x0000, 0x0000,
        0x068E, 0xFB86, 0xFB87, 0x0000, 0x0000,
        0x0691, 0xFB8C, 0xFB8D, 0x0000, 0x0000,
        0x0698, 0xFB8A, 0xFB8B, 0x0000, 0x0000,
        0x06A4, 0xFB6A, 0xFB6B, 0xFB6C, 0xFB6D,
        0x06A6, 0xFB6E, 0xFB6F, 0xFB70, 0xFB71,
        0x06A9, 0xFB8E, 0xFB8F, 0xFB90, 0xFB91,
        0x06AD, 0xFBD3, 0xFBD4, 0xFBD5, 0xFBD6,
        0x06AF, 0xFB92, 0xFB93, 0xFB94, 0xFB95,
        0x06B1, 0xFB9A, 0xFB9B, 0xFB9C, 0xFB9D,
        0x06B3, 0xFB96, 0xFB97, 0xFB98, 0xFB99,
        0x06BA, 0xFB9E, 0xFB9F, 0x0000, 0x0000,
        0x06BB, 0xFBA0, 0xFBA1, 0xFBA2, 0xFBA3,
        0x06BE, 0xFBAA, 0xFBAB, 0xFBAC, 0xFBAD,
        0x06C0, 0xFBA4, 0xFBA5, 0x0000, 0x0000,
        0x06C1, 0xFBA6, 0xFBA7, 0xFBA8, 0xFBA9,
        0x06C5, 0xFBE0, 0xFBE1, 0x0000, 0x0000,
        0x06C6, 0xFBD9, 0xFBDA, 0x0000, 0x0000,
        0x06C7, 0xFBD7, 0xFBD8, 0x0000, 0x0000,
        0x06C8, 0xFBDB, 0xFBDC, 0x0000, 0x0000,
        0x06C9, 0xFBE2, 0xFBE3, 0x0000, 0x0000,
        0x06CB, 0xFBDE, 0xFBDF, 0x0000, 0x0000,
        0x06CC, 0xFBFC, 0xFBFD, 0xFBFE, 0xFBFF,
        0x06D0, 0xFBE4, 0xFBE5, 0xFBE6, 0xFBE7,
        0x06D2, 0xFBAE, 0xFBAF, 0x0000, 0x0000,
        0x06D3, 0xFBB0, 0xFBB1, 0x0000, 0x0000

    };
    /** Lam with each alef that joins with it: the alef, then the ligature's isolated and final forms. */
    private static final int[] LAM_ALEF = {
        0x0622, 0xFEF5, 0xFEF6, 0x0623, 0xFEF7, 0xFEF8, 0x0625, 0xFEF9, 0xFEFA, 0x0627, 0xFEFB, 0xFEFC};
    private static final int LAM = 0x0644;
    private static final Map<Integer, int[]> BY_LETTER = new HashMap<>();

    static {
        for (int i = 0; i < FORMS.length; i += 5) {
            BY_LETTER.put(FORMS[i], new int[] {FORMS[i + 1], FORMS[i + 2], FORMS[i + 3], FORMS[i + 4]});
        }
    }

    private Shaping() {}

    /** Letters that join on both sides (to the letter before and the one after). */
    private static boolean joinsBoth(int cp) {
        if (cp == 0x0640 || cp == 0x200D) return true; // tatweel, zero-width joiner
        int[] f = BY_LETTER.get(cp);
        return f != null && (f[2] != 0 || f[3] != 0);
    }

    /** Letters that join to the letter before them. */
    private static boolean joinsBefore(int cp) {
        if (cp == 0x0640 || cp == 0x200D) return true;
        int[] f = BY_LETTER.get(cp);
        return f != null && (f[1] != 0 || f[2] != 0 || f[3] != 0);
    }

    /** Marks above and below letters do not break a join. */
    private static boolean transparent(int cp) {
        int t = Character.getType(cp);
        return t == Character.NON_SPACING_MARK || t == Character.ENCLOSING_MARK || (t == Character.FORMAT && cp != 0x200D);
    }

    /** The text in the glyphs drawn for it, in logical order. */
    static String shape(String text) {
        return preBase(arabic(text));
    }

    /** The text that shaped text stands for: what was typed. */
    static String unshape(String shaped) {
        int[] cps = shaped.codePoints().toArray();
        StringBuilder out = new StringBuilder(shaped.length());
        for (int i = 0; i < cps.length; i++) {
            int cp = cps[i];
            if (PRE_BASE.contains(cp) && i + 1 < cps.length && consonant(cps[i + 1])) {
                // back after its consonant and the consonant's nukta
                int j = i + 1;
                out.appendCodePoint(cps[j]);
                while (j + 1 < cps.length && NUKTA.contains(cps[j + 1])) out.appendCodePoint(cps[++j]);
                out.appendCodePoint(cp);
                i = j;
            } else if ((cp >= 0xFB50 && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF)) {
                out.append(java.text.Normalizer.normalize(new String(Character.toChars(cp)),
                    java.text.Normalizer.Form.NFKC));
            } else {
                out.appendCodePoint(cp);
            }
        }
        return out.toString();
    }

    /**
     * How many glyphs from i on stand for other text than they show: a joined Arabic form (one),
     * a vowel sign drawn before its consonant (with the consonant and its nukta); 0 for none.
     */
    static int standsFor(List<String> glyphs, int i) {
        int cp = glyphs.get(i).codePointAt(0);
        if ((cp >= 0xFB50 && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF)) return 1;
        if (!PRE_BASE.contains(cp) || i + 1 >= glyphs.size() || !consonant(glyphs.get(i + 1).codePointAt(0))) return 0;
        int n = 2;
        while (i + n < glyphs.size() && NUKTA.contains(glyphs.get(i + n).codePointAt(0))) n++;
        return n;
    }

    /** Vowel signs drawn before the consonant they follow in the text. */
    private static final java.util.Set<Integer> PRE_BASE = java.util.Set.of(
        0x093F, 0x094E, 0x09BF, 0x09C7, 0x09C8, 0x0A3F, 0x0ABF, 0x0B47, 0x0BC6, 0x0BC7, 0x0BC8, 0x0D46, 0x0D47, 0x0D48);
    private static final java.util.Set<Integer> NUKTA = java.util.Set.of(0x093C, 0x09BC, 0x0A3C, 0x0ABC, 0x0B3C);

    private static boolean consonant(int cp) {
        return cp >= 0x0900 && cp <= 0x0DFF && Character.getType(cp) == Character.OTHER_LETTER;
    }

    /** Pre-base vowel signs moved before their consonant (and its nukta). */
    static String preBase(String text) {
        int[] cps = text.codePoints().toArray();
        boolean any = false;
        for (int cp : cps) any |= PRE_BASE.contains(cp);
        if (!any) return text;
        for (int i = 1; i < cps.length; i++) {
            if (!PRE_BASE.contains(cps[i])) continue;
            int start = i - 1;
            while (start > 0 && NUKTA.contains(cps[start])) start--;
            if (!consonant(cps[start])) continue;
            int sign = cps[i];
            System.arraycopy(cps, start, cps, start + 1, i - start);
            cps[start] = sign;
        }
        return new String(cps, 0, cps.length);
    }

    /** The text with its Arabic letters in their joined forms, in the same (logical) order. */
    static String arabic(String text) {
        int[] cps = text.codePoints().toArray();
        boolean any = false;
        for (int cp : cps) any |= BY_LETTER.containsKey(cp);
        if (!any) return text;
        StringBuilder out = new StringBuilder(text.length());
        for (int i = 0; i < cps.length; i++) {
            int cp = cps[i];
            int[] f = BY_LETTER.get(cp);
            if (f == null) {
                out.appendCodePoint(cp);
                continue;
            }
            int before = neighbour(cps, i, -1), after = neighbour(cps, i, 1);
            boolean joinPrev = before >= 0 && joinsBoth(cps[before]) && joinsBefore(cp);
            if (cp == LAM && after >= 0 && after == i + 1) {
                int lig = ligature(cps[after], joinPrev);
                if (lig != 0) {
                    out.appendCodePoint(lig);
                    i = after;
                    continue;
                }
            }
            boolean joinNext = after >= 0 && joinsBoth(cp) && joinsBefore(cps[after]);
            int form = joinPrev && joinNext ? f[3] : joinPrev ? f[1] : joinNext ? f[2] : f[0];
            out.appendCodePoint(form != 0 ? form : f[0] != 0 ? f[0] : cp);
        }
        return out.toString();
    }

    private static int ligature(int alef, boolean joinPrev) {
        for (int k = 0; k < LAM_ALEF.length; k += 3) {
            if (LAM_ALEF[k] == alef) return LAM_ALEF[k + (joinPrev ? 2 : 1)];
        }
        return 0;
    }

    /** The index of the nearest letter (not a mark) before or after i, or -1. */
    private static int neighbour(int[] cps, int i, int step) {
        for (int k = i + step; k >= 0 && k < cps.length; k += step) {
            if (!transparent(cps[k])) return k;
        }
        return -1;
    }

    /**
     * The line's items in the order they are drawn from left to right. Lines read left to right,
     * as their labels do; runs of right-to-left text in them are reversed, brackets in them
     * mirrored by {@code mirror}.
     */
    static <T> List<T> visual(List<T> items, List<String> texts, java.util.function.UnaryOperator<T> mirror) {
        StringBuilder line = new StringBuilder();
        int[] at = new int[texts.size()];
        for (int i = 0; i < texts.size(); i++) {
            at[i] = line.length();
            line.append(texts.get(i));
        }
        String s = line.toString();
        if (!Bidi.requiresBidi(s.toCharArray(), 0, s.length())) return items;
        Bidi bidi = new Bidi(s, Bidi.DIRECTION_LEFT_TO_RIGHT);
        byte[] levels = new byte[items.size()];
        Object[] order = new Object[items.size()];
        for (int i = 0; i < items.size(); i++) {
            levels[i] = (byte) bidi.getLevelAt(at[i]);
            order[i] = levels[i] % 2 == 1 ? mirror.apply(items.get(i)) : items.get(i);
        }
        Bidi.reorderVisually(levels, 0, order, 0, order.length);
        @SuppressWarnings("unchecked")
        List<T> out = (List<T>) (List<?>) java.util.Arrays.asList(order);
        return out;
    }

    /** The mirrored bracket of a character drawn right-to-left, or the character itself. */
    static int mirrored(int cp) {
        return switch (cp) {
            case '(' -> ')';
            case ')' -> '(';
            case '[' -> ']';
            case ']' -> '[';
            case '{' -> '}';
            case '}' -> '{';
            case '<' -> '>';
            case '>' -> '<';
            case 0xAB -> 0xBB;
            case 0xBB -> 0xAB;
            default -> cp;
        };
    }
}
