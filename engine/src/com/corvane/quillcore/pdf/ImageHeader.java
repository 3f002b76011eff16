package com.corvane.quillcore.pdf;

import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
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
        d.skipNBytes(6 + 8);  // rest of the signature, IHDR's length and type
        long w = d.readInt() & 0xffffffffL, h = d.readInt() & 0xffffffffL;
        int depth = d.readUnsignedByte(), type = d.readUnsignedByte();
        d.skipNBytes(2);
        boolean interlaced = d.readUnsignedByte() != 0;
        d.skipNBytes(4);  // CRC
        int channels = switch (type) {
            case 2 -> 3;
            case 4 -> 2;
            case 6 -> 4;
            default -> 1;
        };
        // The library embeds colour and palette images as they are, unless a chunk before the data
        // asks for what it cannot carry over; then, and for grey or alpha, it decodes them.
        boolean asIs = (type == 2 || type == 3) && !interlaced;
        boolean dataShort = false;
        try {
            while (asIs || whole) {
                int length = d.readInt();
                int chunk = d.readInt();
                if (chunk == 0x49444154) {  // IDAT: the pixels
                    if (whole) dataShort = pixelDataShort(d, length, pixelDataLength(w, h, channels * depth, interlaced));
                    break;
                }
                byte[] data = length >= 0 && length <= 64 ? d.readNBytes(length) : null;
                if (data == null) d.skipNBytes(length & 0xffffffffL);
                d.skipNBytes(4);
                switch (chunk) {
                    case 0x74524e53 -> asIs &= type == 3;              // tRNS: only a palette's is carried over
                    case 0x73424954, 0x6348524d -> asIs = false;       // sBIT, cHRM
                    case 0x67414d41 -> asIs &= data != null && data.length == 4
                        && Math.abs(((data[0] & 0xff) << 24 | (data[1] & 0xff) << 16 | (data[2] & 0xff) << 8
                            | data[3] & 0xff) - 45455) < 2;             // gAMA other than 1/2.2
                    case 0x49454e44 -> dataShort = whole;               // IEND before any data
                    default -> { }
                }
                if (chunk == 0x49454e44) break;
            }
        } catch (EOFException e) {
            // A header cut short is no header; data cut short is damaged.
            if (!whole) throw e;
            dataShort = true;
        }
        if (asIs) return new ImageHeader("PNG", w, h, 0, dataShort);
        ImageHeader decoded = decoded("PNG", w, h, channels * depth, type == 0 && (depth == 1 || depth == 8));
        return new ImageHeader("PNG", w, h, decoded.memoryBytes, dataShort);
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

    /**
     * Inflates the data chunks from the first one's body on (its length given) until {@code need}
     * bytes came out: whether they end, or their stream does, short of it.
     */
    private static boolean pixelDataShort(DataInputStream d, int firstLength, long need) throws IOException {
        Inflater inflater = new Inflater();
        byte[] in = new byte[1 << 16];
        byte[] out = new byte[1 << 16];
        long got = 0;
        try {
            long length = firstLength & 0xffffffffL;
            while (true) {
                while (length > 0) {
                    int n = d.read(in, 0, (int) Math.min(in.length, length));
                    if (n < 0) return true;
                    length -= n;
                    inflater.setInput(in, 0, n);
                    while (!inflater.needsInput()) {
                        int k = inflater.inflate(out);
                        got += k;
                        if (got >= need) return false;
                        if (k == 0 && (inflater.finished() || inflater.needsDictionary())) return true;
                    }
                }
                d.skipNBytes(4);  // CRC
                length = d.readInt() & 0xffffffffL;
                if (d.readInt() != 0x49444154) return got < need;
            }
        } catch (DataFormatException | EOFException e) {
            return true;
        } finally {
            inflater.end();
        }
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
