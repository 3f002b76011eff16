package com.corvane.quillcore.pdf;

import org.apache.pdfbox.pdmodel.PDPage;
import org.apache.pdfbox.pdmodel.common.PDRectangle;
import org.apache.pdfbox.util.Matrix;

/**
 * Maps the page as displayed (origin top-left, y downwards, the page's rotation applied) to the
 * page's own user space, where content and annotation rectangles live.
 */
public final class PageGeometry {
    private final float cx;
    private final float cy;
    private final float cw;
    private final float ch;
    private final int rotation;

    public PageGeometry(PDPage page) {
        PDRectangle crop = page.getCropBox();
        cx = crop.getLowerLeftX();
        cy = crop.getLowerLeftY();
        cw = crop.getWidth();
        ch = crop.getHeight();
        rotation = ((page.getRotation() % 360) + 360) % 360;
    }

    public int rotation() {
        return rotation;
    }

    public float displayWidth() {
        return rotation == 90 || rotation == 270 ? ch : cw;
    }

    public float displayHeight() {
        return rotation == 90 || rotation == 270 ? cw : ch;
    }

    /** The user-space point under display point (u, v). */
    public float[] toUser(float u, float v) {
        return switch (rotation) {
            case 90 -> new float[] {cx + v, cy + u};
            case 180 -> new float[] {cx + cw - u, cy + v};
            case 270 -> new float[] {cx + cw - v, cy + ch - u};
            default -> new float[] {cx + u, cy + ch - v};
        };
    }

    /** The user-space rectangle covered by a box. */
    public PDRectangle rectangle(Box box) {
        float[] a = toUser(box.left(), box.top());
        float[] b = toUser(box.left() + box.width(), box.top() + box.height());
        float x0 = Math.min(a[0], b[0]);
        float y0 = Math.min(a[1], b[1]);
        return new PDRectangle(x0, y0, Math.abs(a[0] - b[0]), Math.abs(a[1] - b[1]));
    }

    /**
     * The matrix that takes the box's own upright system (origin bottom-left, width × height) to
     * user space, so that what is drawn there stands upright on the displayed page.
     */
    public Matrix boxToUser(Box box) {
        float[] o = toUser(box.left(), box.top() + box.height());
        float[] x = toUser(box.left() + 1, box.top() + box.height());
        float[] y = toUser(box.left(), box.top() + box.height() - 1);
        return new Matrix(x[0] - o[0], x[1] - o[1], y[0] - o[0], y[1] - o[1], o[0], o[1]);
    }

    /** The rotation alone, for an appearance stream whose bounding box is the upright box. */
    public Matrix appearanceRotation() {
        return switch (rotation) {
            case 90 -> new Matrix(0, 1, -1, 0, 0, 0);
            case 180 -> new Matrix(-1, 0, 0, -1, 0, 0);
            case 270 -> new Matrix(0, -1, 1, 0, 0, 0);
            default -> new Matrix();
        };
    }
}
