package com.corvane.quillcore.pdf;

import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * What a signer reads when no installed font draws their name. The name comes from the
 * certificate and cannot be changed: the way on is a font for its script, named here.
 */
final class UndrawableName {
    private UndrawableName() {}

    /**
     * The refusal for these characters of the signer's name, none of which a font draws: the
     * scripts that no font draws at all, else each character by its name, where the fonts draw the
     * rest of its script.
     */
    static String message(List<Integer> cps, String listed, String name) {
        List<Integer> drawn = new ArrayList<>();
        name.codePoints().filter(cp -> !cps.contains(cp)).forEach(drawn::add);
        Set<String> some = new LinkedHashSet<>(scripts(drawn));
        List<Integer> whole = new ArrayList<>();
        for (int cp : cps) {
            List<String> of = scripts(List.of(cp));
            if (of.isEmpty() || !some.contains(of.get(0))) whole.add(cp);
        }
        if (whole.isEmpty()) {
            List<String> each = new ArrayList<>();
            for (int cp : cps) {
                String called = Character.getName(cp);
                each.add(new String(Character.toChars(cp)) + " (U+" + StampFonts.hex(cp)
                    + (called == null ? "" : " " + called) + ")");
            }
            String named = each.size() == 1 ? each.get(0)
                : String.join(", ", each.subList(0, each.size() - 1)) + " and " + each.get(each.size() - 1);
            return "No installed font draws " + named + " of the signer's name: the name comes from the certificate, "
                + "so a font that has " + (cps.size() == 1 ? "it" : "them") + " must be installed to sign with this "
                + "certificate";
        }
        List<String> scripts = scripts(whole);
        if (scripts.isEmpty()) {
            // Characters of no one script (a private symbol): named as they are.
            return "No installed font can draw " + listed + " in the signer's name, which comes from the "
                + "certificate: a font that has " + (cps.size() == 1 ? "it" : "them") + " must be installed";
        }
        String named = scripts.size() == 1 ? scripts.get(0)
            : String.join(", ", scripts.subList(0, scripts.size() - 1)) + " and " + scripts.get(scripts.size() - 1);
        return "No installed font draws " + named + ", in which the signer's name on the certificate is written: "
            + "a font for " + named + " must be installed to sign with this certificate";
    }

    /** The scripts of the characters, each once, by name ("Thai", "Old Italic"); none for shared ones. */
    static List<String> scripts(List<Integer> cps) {
        Set<String> out = new LinkedHashSet<>();
        for (int cp : cps) {
            Character.UnicodeScript s;
            try {
                s = Character.UnicodeScript.of(cp);
            } catch (IllegalArgumentException e) {
                continue;
            }
            if (s == Character.UnicodeScript.COMMON || s == Character.UnicodeScript.INHERITED
                || s == Character.UnicodeScript.UNKNOWN) continue;
            out.add(title(s.name()));
        }
        return new ArrayList<>(out);
    }

    private static String title(String name) {
        StringBuilder b = new StringBuilder();
        for (String w : name.toLowerCase(Locale.ROOT).split("_")) {
            if (b.length() > 0) b.append(' ');
            b.append(Character.toUpperCase(w.charAt(0))).append(w.substring(1));
        }
        return b.toString();
    }
}
