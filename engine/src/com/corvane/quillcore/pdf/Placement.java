package com.corvane.quillcore.pdf;

import com.corvane.quillcore.Refusal;
import com.corvane.quillcore.SignMeta;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import org.apache.pdfbox.pdmodel.PDDocument;

/** Turns a description's positions, or its anchor text, into boxes on the document's pages. */
public final class Placement {
    /** Sizes arrive in points of an A4 page; they are scaled to the real page like the positions. */
    public static final double A4_WIDTH = 595.0;
    public static final double A4_HEIGHT = 842.0;

    /** A box and the alias of the certificate that signs it (null: the first one found). */
    public record Placed(Box box, String alias) {}

    private Placement() {}

    public static List<Placed> resolve(PDDocument doc, SignMeta meta) throws Refusal, IOException {
        int pages = doc.getNumberOfPages();
        List<Placed> out = new ArrayList<>();
        if (meta.textPlacement) {
            // One box beside every occurrence, all for the request's one signer.
            List<AnchorFinder.Anchor> anchors = AnchorFinder.findAll(doc, meta.searchText);
            if (anchors.isEmpty()) {
                throw Refusal.unprocessable("The anchor text \"" + meta.searchText + "\" was not found in the document");
            }
            for (AnchorFinder.Anchor a : anchors) {
                PageGeometry g = new PageGeometry(doc.getPage(a.pageIndex()));
                out.add(new Placed(besideAnchor(a, meta.searchDirection, meta.searchGap, meta.searchWidth,
                    meta.searchHeight, g.displayWidth(), g.displayHeight()), null));
            }
            return out;
        }
        if (meta.positions.isEmpty()) throw Refusal.unprocessable("No signature position was given");
        int n = 0;
        for (SignMeta.Position p : meta.positions) {
            n++;
            if (p.page() < 1 || p.page() > pages) {
                throw Refusal.unprocessable("Position " + n + " is on page " + p.page() + ", but the document has "
                    + pages + (pages == 1 ? " page" : " pages"));
            }
            PageGeometry g = new PageGeometry(doc.getPage(p.page() - 1));
            float w = g.displayWidth(), h = g.displayHeight();
            if (!(w > 0 && h > 0)) throw Refusal.unprocessable("The PDF is damaged: page " + p.page() + " has no size");
            float bw = (float) (p.width() / A4_WIDTH * w), bh = (float) (p.height() / A4_HEIGHT * h);
            if (!(bw > 0 && bh > 0)) {
                throw Refusal.unprocessable("Position " + n + " has no width or height");
            }
            // A box that reaches past the page (a click near its edge makes one) is moved in, and
            // made smaller only where the page is: readers cut what lies outside the page.
            bw = Math.min(bw, w);
            bh = Math.min(bh, h);
            Box box = new Box(p.page() - 1, clamp((float) (p.xFraction() * w), 0, w - bw),
                clamp((float) (p.yFraction() * h), 0, h - bh), bw, bh);
            out.add(new Placed(box, p.certAlias()));
        }
        return out;
    }

    /**
     * The box on the requested side of the anchor. Where that side has no room on the page, the
     * box keeps its place along that direction as far as the page allows and moves to the
     * neighbouring sides (then the opposite one) until it leaves the anchor clear; it always
     * stays on the page.
     */
    static Box besideAnchor(AnchorFinder.Anchor a, SignMeta.Direction side, float gap, float width, float height,
                            float pageW, float pageH) {
        float w = Math.min(width, pageW), h = Math.min(height, pageH), g = Math.max(0, gap);
        // Where the box would be on each side, before it is kept on the page.
        float rightOf = a.right() + g, leftOf = a.left() - g - w, below = a.bottom() + g, above = a.top() - g - h;
        float midTop = (a.top() + a.bottom()) / 2 - h / 2;
        float along = switch (side) {
            case RIGHT -> rightOf;
            case LEFT -> leftOf;
            default -> a.left();
        };
        float across = switch (side) {
            case ABOVE -> above;
            case BELOW -> below;
            default -> midTop;
        };
        SignMeta.Direction[] order = switch (side) {
            case RIGHT -> new SignMeta.Direction[] {SignMeta.Direction.RIGHT, SignMeta.Direction.BELOW,
                SignMeta.Direction.ABOVE, SignMeta.Direction.LEFT};
            case LEFT -> new SignMeta.Direction[] {SignMeta.Direction.LEFT, SignMeta.Direction.BELOW,
                SignMeta.Direction.ABOVE, SignMeta.Direction.RIGHT};
            case ABOVE -> new SignMeta.Direction[] {SignMeta.Direction.ABOVE, SignMeta.Direction.RIGHT,
                SignMeta.Direction.LEFT, SignMeta.Direction.BELOW};
            case BELOW -> new SignMeta.Direction[] {SignMeta.Direction.BELOW, SignMeta.Direction.RIGHT,
                SignMeta.Direction.LEFT, SignMeta.Direction.ABOVE};
        };
        Box best = null;
        float bestOverlap = Float.MAX_VALUE;
        for (SignMeta.Direction d : order) {
            float left = switch (d) {
                case RIGHT -> rightOf;
                case LEFT -> leftOf;
                default -> along;
            };
            float top = switch (d) {
                case ABOVE -> above;
                case BELOW -> below;
                default -> across;
            };
            Box b = new Box(a.pageIndex(), clamp(left, 0, pageW - w), clamp(top, 0, pageH - h), w, h);
            float overlap = overlap(b, a);
            if (overlap <= 0) return b;
            if (overlap < bestOverlap) {
                best = b;
                bestOverlap = overlap;
            }
        }
        return best;
    }

    private static float clamp(float v, float lo, float hi) {
        return Math.max(lo, Math.min(v, hi));
    }

    /** The area that the box and the anchor share. */
    private static float overlap(Box b, AnchorFinder.Anchor a) {
        float x = Math.min(b.left() + b.width(), a.right()) - Math.max(b.left(), a.left());
        float y = Math.min(b.top() + b.height(), a.bottom()) - Math.max(b.top(), a.top());
        return x > 0 && y > 0 ? x * y : 0;
    }
}
