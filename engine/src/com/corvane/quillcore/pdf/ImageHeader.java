package com.corvane.quillcore.pdf;

import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.util.HashMap;
import java.util.Map;
import java.util.zip.CRC32;
import java.util.zip.DataFormatException;
import java.util.zip.Inflater;

/**
 * The size of a signature image and the memory that drawing it takes, read from its header before
 * anything of it is decoded: a small file can hold a great many pixels.
 */
public final class ImageHeader {
    /** Bytes per pixel that the library's conversion of a colour image holds beside the decoded one. */
    private static final int COLOUR_CONVERSION_BYTES = 8;
    /** Copies of a grey image's packed pixels that its conversion holds at once, the decoded one included. */
    private static final int GREY_COPIES = 4;
    /** Copies of a palette image's inflated rows that the making of its transparency mask holds. */
    private static final int MASK_ROW_COPIES = 4;
    /** How far into a JPEG its frame header is looked for (past its metadata segments). */
    private static final long JPEG_SCAN_LIMIT = 16L << 20;

    public final String kind;
    public final long width;
    public final long height;
    /** Bytes that decoding and converting the image holds at once; 0 when it is embedded as it is. */
    public final long memoryBytes;
    /** Whether its pixel data was read and is shorter than its size needs (a PNG's only). */
    public final boolean dataShort;

    private ImageHeader(String kind, long width, long height, long memoryBytes) {
        this(kind, width, height, memoryBytes, false);
    }

    private ImageHeader(String kind, long width, long height, long memoryBytes, boolean dataShort) {
        this.kind = kind;
        this.width = width;
        this.height = height;
        this.memoryBytes = memoryBytes;
        this.dataShort = dataShort;
    }

    public long pixels() {
        return times(width, height);
    }

    /** The header of a PNG, JPEG, GIF or BMP image; null when it is none of them or its header is cut short. */
    public static ImageHeader read(InputStream in) throws IOException {
        return read(in, false);
    }

    /**
     * The header, and for a PNG whether its pixel data is as long as its size needs: a header may
     * claim far more pixels than its data holds, and a PNG is embedded with the size it claims.
     * The data is inflated as it streams, never held.
     */
    public static ImageHeader readWhole(InputStream in) throws IOException {
        return read(in, true);
    }

    private static ImageHeader read(InputStream in, boolean whole) throws IOException {
        DataInputStream d = new DataInputStream(in);
        byte[] head = new byte[2];
        try {
            d.readFully(head);
            int magic = (head[0] & 0xff) << 8 | head[1] & 0xff;
            return switch (magic) {
                case 0x8950 -> png(d, whole);
                case 0xffd8 -> jpeg(d);
                case 0x4749 -> gif(d);
                case 0x424d -> bmp(d);
                default -> null;
            };
        } catch (EOFException e) {
            return null;
        }
    }

    private static ImageHeader png(DataInputStream d, boolean whole) throws IOException {
        d.skipNBytes(6);  // rest of the signature
        PngChunks png = new PngChunks(d, whole);
        try {
            png.read();
        } catch (EOFException e) {
            // A header cut short is no header; a file cut short has no end that the library finds.
            if (png.ihdr == null) throw e;
            png.cutShort = true;
        }
        if (png.ihdr == null) return null;
        long w = png.width, h = png.height;
        int channels = switch (png.type) {
            case 2 -> 3;
            case 4 -> 2;
            case 6 -> 4;
            default -> 1;
        };
        boolean dataShort = whole && png.inflatedShort(pixelDataLength(w, h, channels * png.depth, png.interlaced));
        if (png.embeddedAsIs()) {
            // A palette's transparency becomes a mask: the library inflates the pixels whole for it.
            long memory = png.trns == null ? 0 : maskBytes(w, h, png.depth);
            return new ImageHeader("PNG", w, h, memory, dataShort);
        }
        ImageHeader decoded = decoded("PNG", w, h, channels * png.depth, png.type == 0 && (png.depth == 1 || png.depth == 8));
        return new ImageHeader("PNG", w, h, decoded.memoryBytes, dataShort);
    }

    /**
     * What a palette image's transparency mask holds at once: its rows inflated into a growing
     * buffer, that buffer's copy and an image stream's cache of it, and the mask of a byte per
     * pixel with its compressed copy.
     */
    private static long maskBytes(long w, long h, int depth) {
        long rows = times(h, (times(w, depth) + 7) / 8);
        long pixels = times(w, h);
        return times(MASK_ROW_COPIES, rows) + times(2, pixels);
    }

    /**
     * A PNG's chunks as the PDF library's own converter reads them, to tell whether it embeds the
     * image as it is: it gives up (and the image is decoded whole) on a chunk whose CRC is wrong,
     * a feature it cannot carry over, or a file without its end. With {@code whole}, every chunk
     * is read (the data inflated as it streams, never held); otherwise up to the pixel data.
     */
    private static final class PngChunks {
        private static final int IHDR = 0x49484452, IDAT = 0x49444154, IEND = 0x49454e44, PLTE = 0x504c5445,
            TRNS = 0x74524e53, GAMA = 0x67414d41, CHRM = 0x6348524d, ICCP = 0x69434350, SRGB = 0x73524742;
        /** Bytes of a chunk kept: an iCCP's profile name (up to 79 bytes), its end and its compression. */
        private static final int KEPT = 81;

        private final DataInputStream d;
        private final boolean whole;
        byte[] ihdr, plte, trns, gama, chrm, iccp, srgb;
        long width, height;
        int depth, type;
        boolean interlaced;
        boolean cutShort;
        private boolean ihdrSane = true, ok = true, idat, iend;
        private int plteLength;
        private long iccpLength;
        /** Whether the last chunk of each kind that the library keeps only the last of has its CRC right. */
        private final Map<Integer, Boolean> lastSane = new HashMap<>();
        private final byte[] out = new byte[1 << 16];
        private final Inflater inflater = new Inflater();
        private long inflated;
        private boolean inflateEnded;

        PngChunks(DataInputStream d, boolean whole) {
            this.d = d;
            this.whole = whole;
        }

        void read() throws IOException {
            CRC32 crc = new CRC32();
            byte[] block = new byte[1 << 16];
            try {
                for (boolean first = true; ; first = false) {
                    long length = d.readInt() & 0xffffffffL;
                    int kind = d.readInt();
                    if (first && kind != IHDR) ok = false;
                    // Past the first pixel data only when the whole file is read.
                    if (kind == IDAT && !whole && ihdr != null) {
                        idat = true;
                        return;
                    }
                    if (length > Integer.MAX_VALUE) {
                        ok = false;
                        return;
                    }
                    crc.reset();
                    crc.update(new byte[] {(byte) (kind >>> 24), (byte) (kind >>> 16), (byte) (kind >>> 8), (byte) kind});
                    // The pixel data is streamed, never kept.
                    byte[] kept = new byte[kind == IDAT ? 0 : (int) Math.min(length, KEPT)];
                    d.readFully(kept);
                    crc.update(kept);
                    for (long left = length - kept.length; left > 0; ) {
                        int n = d.read(block, 0, (int) Math.min(block.length, left));
                        if (n < 0) throw new EOFException();
                        crc.update(block, 0, n);
                        if (kind == IDAT) inflate(block, n);
                        left -= n;
                    }
                    boolean sane = d.readInt() == (int) crc.getValue();
                    switch (kind) {
                        case IHDR -> {
                            if (ihdr != null) ok = false;
                            if (kept.length < 13) throw new EOFException();
                            ihdr = kept;
                            ihdrSane = sane;
                            width = readInt(kept, 0) & 0xffffffffL;
                            height = readInt(kept, 4) & 0xffffffffL;
                            depth = kept[8] & 0xff;
                            type = kept[9] & 0xff;
                            interlaced = kept[12] != 0;
                            ok &= kept[10] == 0 && kept[11] == 0;
                        }
                        case IDAT -> {
                            idat = true;
                            ok &= sane;
                        }
                        case PLTE -> {
                            if (plte != null) ok = false;
                            plte = kept;
                            plteLength = (int) length;
                            ok &= sane;
                        }
                        case TRNS -> {
                            if (trns != null) ok = false;
                            trns = kept;
                            ok &= sane;
                        }
                        // The last of these counts, as in the library, and only its CRC.
                        case GAMA -> gama = last(kind, kept, sane);
                        case CHRM -> chrm = last(kind, kept, sane);
                        case ICCP -> {
                            iccp = last(kind, kept, sane);
                            iccpLength = length;
                        }
                        case SRGB -> srgb = last(kind, kept, sane);
                        case IEND -> {
                            iend = true;
                            return;
                        }
                        default -> { }
                    }
                }
            } finally {
                inflater.end();
            }
        }

        private byte[] last(int kind, byte[] kept, boolean sane) {
            lastSane.put(kind, sane);
            return kept;
        }

        private void inflate(byte[] data, int n) {
            if (!whole || inflateEnded || n == 0) return;
            inflater.setInput(data, 0, n);
            try {
                while (!inflater.needsInput()) {
                    int k = inflater.inflate(out);
                    inflated += k;
                    if (k == 0 && (inflater.finished() || inflater.needsDictionary())) {
                        inflateEnded = true;
                        return;
                    }
                }
            } catch (DataFormatException e) {
                inflateEnded = true;
            }
        }

        /** Whether the inflated pixel data is shorter than {@code need} bytes. */
        boolean inflatedShort(long need) {
            return inflated < need;
        }

        /** Whether the library's converter embeds the pixel data as it is (with a mask for a palette's transparency). */
        boolean embeddedAsIs() {
            if (!ok || !ihdrSane || lastSane.containsValue(false) || cutShort || !idat || (whole && !iend)) return false;
            if (width <= 0 || height <= 0 || width > Integer.MAX_VALUE || height > Integer.MAX_VALUE) return false;
            if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16 || interlaced) return false;
            if (type == 2) {
                if (trns != null) return false;
            } else if (type == 3) {
                if (plte == null || plteLength % 3 != 0 || depth > 8 || plteLength / 3 > 256) return false;
            } else {
                return false;
            }
            boolean profile = srgb != null || iccp != null;
            if (gama != null && !profile) {
                if (gama.length != 4) return false;
                float gamma = readInt(gama, 0) / 100000f;
                if (Math.abs(gamma - (1 / 2.2f)) > 0.00001) return false;
            }
            if (srgb != null && srgb.length != 1) return false;
            if (chrm != null && !profile) return false;
            if (iccp != null) {
                // Its profile's name ends within 80 bytes and the compression after it is 0.
                int name = 0;
                while (name < 80 && name < iccpLength && iccp[name] != 0) name++;
                if (name >= iccpLength || iccp[name] != 0) return false;
            }
            return true;
        }

        private static int readInt(byte[] b, int at) {
            return (b[at] & 0xff) << 24 | (b[at + 1] & 0xff) << 16 | (b[at + 2] & 0xff) << 8 | b[at + 3] & 0xff;
        }
    }

    /** Bytes of filtered rows that a PNG of this size holds: each row its filter byte and its pixels. */
    private static long pixelDataLength(long w, long h, int bitsPerPixel, boolean interlaced) {
        if (!interlaced) return rows(w, h, bitsPerPixel);
        // Adam7: seven passes, each a smaller image of its own rows.
        int[][] passes = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        long total = 0;
        for (int[] p : passes) {
            long pw = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
            long ph = h > p[1] ? (h - p[1] + p[3] - 1) / p[3] : 0;
            if (pw > 0 && ph > 0) total += rows(pw, ph, bitsPerPixel);
        }
        return total;
    }

    private static long rows(long w, long h, int bitsPerPixel) {
        return times(h, 1 + (times(w, bitsPerPixel) + 7) / 8);
    }

    private static ImageHeader jpeg(DataInputStream d) throws IOException {
        long read = 2;
        while (read < JPEG_SCAN_LIMIT) {
            int b = d.readUnsignedByte();
            read++;
            if (b != 0xff) continue;
            int marker = d.readUnsignedByte();
            read++;
            while (marker == 0xff) {
                marker = d.readUnsignedByte();
                read++;
            }
            if (marker == 0 || marker == 0x01 || marker >= 0xd0 && marker <= 0xd9) continue;
            int length = d.readUnsignedShort();
            boolean frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
            if (frame) {
                d.skipNBytes(1);
                long h = d.readUnsignedShort(), w = d.readUnsignedShort();
                // Embedded as it is: its pixels are never decoded here.
                return new ImageHeader("JPEG", w, h, 0);
            }
            d.skipNBytes(Math.max(0, length - 2));
            read += length;
        }
        return null;
    }

    /**
     * A GIF by its largest frame: a frame may be larger than the logical screen, and the first
     * one is decoded at its own size, a byte per pixel.
     */
    private static ImageHeader gif(DataInputStream d) throws IOException {
        d.skipNBytes(4);
        long w = littleShort(d), h = littleShort(d);
        int flags = d.readUnsignedByte();
        d.skipNBytes(2);
        long fw = 0, fh = 0;
        try {
            if ((flags & 0x80) != 0) d.skipNBytes(3L << ((flags & 7) + 1));
            for (int block; (block = d.read()) >= 0 && block != 0x3b; ) {
                if (block == 0x21) {  // extension: its label, then its sub-blocks
                    d.skipNBytes(1);
                    skipSubBlocks(d);
                } else if (block == 0x2c) {  // image descriptor
                    d.skipNBytes(4);
                    long iw = littleShort(d), ih = littleShort(d);
                    int local = d.readUnsignedByte();
                    if (times(iw, ih) > times(fw, fh)) {
                        fw = iw;
                        fh = ih;
                    }
                    if ((local & 0x80) != 0) d.skipNBytes(3L << ((local & 7) + 1));
                    d.skipNBytes(1);  // LZW code size
                    skipSubBlocks(d);
                } else {
                    break;
                }
            }
        } catch (EOFException e) {
            // cut short: the frames read so far
        }
        if (fw == 0 && fh == 0) return decoded("GIF", w, h, 8, false);
        return decoded("GIF", fw, fh, 8, false);
    }

    private static long littleShort(DataInputStream d) throws IOException {
        return Short.toUnsignedLong(Short.reverseBytes(d.readShort()));
    }

    private static void skipSubBlocks(DataInputStream d) throws IOException {
        for (int n; (n = d.readUnsignedByte()) != 0; ) d.skipNBytes(n);
    }

    private static ImageHeader bmp(DataInputStream d) throws IOException {
        d.skipNBytes(12 + 4);
        long w = Math.abs((long) Integer.reverseBytes(d.readInt()));
        long h = Math.abs((long) Integer.reverseBytes(d.readInt()));
        d.skipNBytes(2);
        int bits = Short.toUnsignedInt(Short.reverseBytes(d.readShort()));
        return decoded("BMP", w, h, Math.max(1, bits), false);
    }

    /**
     * An image that is decoded and converted: a grey one holds copies of its packed pixels, any
     * other its decoded pixels and their conversion to colour and transparency.
     */
    private static ImageHeader decoded(String kind, long w, long h, int bitsPerPixel, boolean grey) {
        long pixels = times(w, h);
        long decoded = times(pixels, bitsPerPixel) / 8 + 1;
        long memory = grey ? times(GREY_COPIES, decoded) : decoded + times(COLOUR_CONVERSION_BYTES, pixels);
        return new ImageHeader(kind, w, h, memory);
    }

    /** A product that stays at a quarter of the long range rather than overflow: far past any heap anyway. */
    private static long times(long a, long b) {
        long cap = Long.MAX_VALUE / 4;
        return a != 0 && b > cap / a ? cap : a * b;
    }
}
