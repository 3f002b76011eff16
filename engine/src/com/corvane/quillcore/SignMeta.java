package com.corvane.quillcore;

import java.util.ArrayList;
import java.util.Base64;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/** The description part ("meta") of a signing request, checked as it is read. */
public final class SignMeta {
    public enum Mode { IMAGE_ONLY, DSC, IMAGE_DSC }

    public enum Direction { RIGHT, LEFT, ABOVE, BELOW }

    /** One box: fractions of the page from its top-left corner, size in points of an A4 page. */
    public record Position(int page, double xFraction, double yFraction, double width, double height,
                           String certAlias) {}

    public Mode mode;
    public byte[] image = new byte[0];
    public boolean textPlacement;
    public List<Position> positions = new ArrayList<>();
    public String documentName = "document";
    public boolean showVerifiedBadge = true;
    public String appearanceStyle = "corvane";
    public String reason;
    public String location;
    public String searchText;
    public Direction searchDirection = Direction.RIGHT;
    public int searchGap = 10;
    public int searchWidth = 150;
    public int searchHeight = 60;
    public Map<String, String> customFields = Collections.emptyMap();

    public boolean wantsSignature() {
        return mode != Mode.IMAGE_ONLY;
    }

    public boolean wantsImage() {
        return mode != Mode.DSC;
    }

    public static SignMeta parse(String text) throws Refusal {
        Object root;
        try {
            root = Json.parse(text);
        } catch (IllegalArgumentException e) {
            throw Refusal.badRequest("The description is not valid JSON: " + e.getMessage());
        }
        if (!(root instanceof Map<?, ?> map)) throw Refusal.badRequest("The description is not a JSON object");
        SignMeta m = new SignMeta();
        String mode = text(map, "mode", true);
        switch (mode) {
            case "image_only" -> m.mode = Mode.IMAGE_ONLY;
            case "dsc" -> m.mode = Mode.DSC;
            case "image_dsc" -> m.mode = Mode.IMAGE_DSC;
            default -> throw Refusal.unprocessable("Unknown signing mode: " + mode);
        }
        String image = text(map, "image_base64", false);
        if (image != null && !image.isEmpty()) {
            try {
                m.image = Base64.getMimeDecoder().decode(image.strip());
            } catch (IllegalArgumentException e) {
                throw Refusal.unprocessable("The signature image is not valid base64");
            }
        }
        String placement = text(map, "placement_mode", false);
        if (placement == null || placement.equals("custom")) {
            m.textPlacement = false;
        } else if (placement.equals("text")) {
            m.textPlacement = true;
        } else {
            throw Refusal.unprocessable("Unknown placement mode: " + placement);
        }
        Object positions = map.get("positions");
        if (positions != null) {
            if (!(positions instanceof List<?> list)) throw Refusal.badRequest("positions is not a list");
            int n = 0;
            for (Object o : list) {
                n++;
                if (!(o instanceof Map<?, ?> p)) throw Refusal.badRequest("position " + n + " is not an object");
                long page = integer(p, "page", true, "position " + n);
                m.positions.add(new Position((int) Math.min(page, Integer.MAX_VALUE),
                    number(p, "x_percent", "position " + n), number(p, "y_percent", "position " + n),
                    number(p, "width", "position " + n), number(p, "height", "position " + n),
                    text(p, "cert_alias", false)));
            }
        }
        String name = text(map, "document_name", false);
        if (name != null) m.documentName = name;
        Object badge = map.get("show_verified_badge");
        if (badge != null) {
            if (!(badge instanceof Boolean b)) throw Refusal.badRequest("show_verified_badge is not a boolean");
            m.showVerifiedBadge = b;
        }
        String style = text(map, "appearance_style", false);
        if (style != null) m.appearanceStyle = style;
        m.reason = text(map, "reason", false);
        m.location = text(map, "location", false);
        m.searchText = text(map, "search_text", false);
        String direction = text(map, "search_direction", false);
        if (direction != null) {
            switch (direction) {
                case "right" -> m.searchDirection = Direction.RIGHT;
                case "left" -> m.searchDirection = Direction.LEFT;
                case "above" -> m.searchDirection = Direction.ABOVE;
                case "below" -> m.searchDirection = Direction.BELOW;
                default -> throw Refusal.unprocessable("Unknown search direction: " + direction);
            }
        }
        if (map.get("search_gap") != null) m.searchGap = (int) integer(map, "search_gap", true, "description");
        if (map.get("search_width") != null) m.searchWidth = (int) integer(map, "search_width", true, "description");
        if (map.get("search_height") != null) m.searchHeight = (int) integer(map, "search_height", true, "description");
        Object fields = map.get("custom_fields");
        if (fields != null) {
            if (!(fields instanceof Map<?, ?> f)) throw Refusal.badRequest("custom_fields is not an object");
            Map<String, String> out = new LinkedHashMap<>();
            for (Map.Entry<?, ?> e : f.entrySet()) {
                if (!(e.getValue() instanceof String v)) throw Refusal.badRequest("custom_fields holds a value that is not text");
                out.put((String) e.getKey(), v);
            }
            m.customFields = out;
        }
        if (m.textPlacement && (m.searchText == null || m.searchText.isBlank())) {
            throw Refusal.unprocessable("Anchor-text placement needs a search text");
        }
        if (m.textPlacement && (m.searchWidth <= 0 || m.searchHeight <= 0)) {
            throw Refusal.unprocessable("The signature's width and height must be positive");
        }
        if (m.wantsImage() && m.mode == Mode.IMAGE_ONLY && m.image.length == 0) {
            throw Refusal.unprocessable("Image stamping needs a signature image");
        }
        return m;
    }

    private static String text(Map<?, ?> map, String key, boolean required) throws Refusal {
        Object v = map.get(key);
        if (v == null) {
            if (required) throw Refusal.badRequest("The description has no " + key);
            return null;
        }
        if (!(v instanceof String s)) throw Refusal.badRequest(key + " is not text");
        return s;
    }

    private static long integer(Map<?, ?> map, String key, boolean required, String where) throws Refusal {
        Object v = map.get(key);
        if (v instanceof Long l) return l;
        if (v == null && !required) return 0;
        throw Refusal.badRequest(where + ": " + key + " is not an integer");
    }

    private static double number(Map<?, ?> map, String key, String where) throws Refusal {
        Object v = map.get(key);
        if (v instanceof Long l) return l;
        if (v instanceof Double d && Double.isFinite(d)) return d;
        throw Refusal.badRequest(where + ": " + key + " is not a finite number");
    }
}
