package com.corvane.quillcore.pdf;

import com.corvane.quillcore.pdf.TextFitting.Area;
import java.io.IOException;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.graphics.image.PDImageXObject;

/** A stamp's signature image: read from what was sent, and where it stands in an area given to it. */
public final class StampImage {
    private StampImage() {}

    /** The image of a stamp, read before anything is drawn so that a bad image refuses early. */
    static PDImageXObject read(PDDocument doc, StampContent content) throws IOException {
        if (!content.hasImage()) return null;
        try {
            return PDImageXObject.createFromByteArray(doc, content.image(), "stamp");
        } catch (IOException | IllegalArgumentException | UnsupportedOperationException e) {
            throw new Unreadable(e);
        }
    }

    public static final class Unreadable extends IOException {
        private static final long serialVersionUID = 1L;

        // Its cause: the image's embedding may have met a full disk rather than a bad image.
        Unreadable(Exception cause) {
            super("The signature image is not a PNG, JPEG, GIF or BMP image", cause);
        }
    }

    /** The image as large as fits the area, its shape kept, centred in it. */
    static Area placed(PDImageXObject image, Area a) {
        float scale = Math.max(0, Math.min(a.w() / image.getWidth(), a.h() / image.getHeight()));
        float w = image.getWidth() * scale, h = image.getHeight() * scale;
        return new Area(a.x() + (a.w() - w) / 2, a.y() + (a.h() - h) / 2, w, h);
    }

    /** The shorter side of the image placed in a w × h area. */
    static float shorter(PDImageXObject image, float w, float h) {
        Area p = placed(image, new Area(0, 0, w, h));
        return Math.min(p.w(), p.h());
    }
}
