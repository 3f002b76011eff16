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
    private static final double A4_WIDTH = 595.0;
    private static final double A4_HEIGHT = 842.0;

    /** A box and the alias of the certificate that signs it (null: the first one found). */
    public record Placed(Box box, String alias) {}

    private Placement() {}

    public static List<Placed> resolve(PDDocument doc, SignMeta meta) throws Refusal, IOException {
        int pages = doc.getNumberOfPages();
        List<Placed> out = new ArrayList<>();
        if (meta.textPlacement) {
            AnchorFinder.Anchor a = AnchorFinder.find(doc, meta.searchText);
            if (a == null) {
                throw Refusal.unprocessable("The anchor text \"" + meta.searchText + "\" was not found in the document");
            }
            PageGeometry g = new PageGeometry(doc.getPage(a.pageIndex()));
            out.add(new Placed(besideAnchor(a, meta, g.displayWidth(), g.displayHeight()), null));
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
            Box box = new Box(p.page() - 1, (float) (p.xFraction() * w), (float) (p.yFraction() * h),
                (float) (p.width() / A4_WIDTH * w), (float) (p.height() / A4_HEIGHT * h));
            if (!(box.width() > 0 && box.height() > 0)) {
                throw Refusal.unprocessable("Position " + n + " has no width or height");
            }
            out.add(new Placed(box, p.certAlias()));
        }
        return out;
    }

    /** The box on the requested side of the anchor, kept on the page. */
    static Box besideAnchor(AnchorFinder.Anchor a, SignMeta meta, float pageW, float pageH) {
        float w = Math.min(meta.searchWidth, pageW), h = Math.min(meta.searchHeight, pageH);
        float gap = meta.searchGap;
        float midY = (a.top() + a.bottom()) / 2;
        float left, top;
        switch (meta.searchDirection) {
            case LEFT -> {
                left = a.left() - gap - w;
                top = midY - h / 2;
            }
            case ABOVE -> {
                left = a.left();
                top = a.top() - gap - h;
            }
            case BELOW -> {
                left = a.left();
                top = a.bottom() + gap;
            }
            default -> {
                left = a.right() + gap;
                top = midY - h / 2;
            }
        }
        left = Math.max(0, Math.min(left, pageW - w));
        top = Math.max(0, Math.min(top, pageH - h));
        return new Box(a.pageIndex(), left, top, w, h);
    }
}
