package com.corvane.quillcore.http;

import java.io.FileInputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.UnknownHostException;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The kernel's table of this network namespace's TCP sockets ({@code /proc/net/tcp} and
 * {@code tcp6}). The JDK hides the owner of a connection's other end; the table names it.
 */
final class SocketTable {
    private static final List<Path> TABLES = List.of(Path.of("/proc/net/tcp"), Path.of("/proc/net/tcp6"));
    static final String TIME_WAIT = "06";
    static final String CLOSE_WAIT = "08";

    /** One socket: its two ends, its state (two hex digits) and its owner's user id. */
    record Entry(InetSocketAddress local, InetSocketAddress remote, String state, long uid) {}

    private SocketTable() {}

    /**
     * The sockets whose local or remote port is {@code port}; the others are skipped unparsed. One
     * read of each table and one pass over it: the search for the port jumps from hit to hit.
     * Empty when the table cannot be read.
     */
    static List<Entry> withPort(int port) {
        String hexPort = String.format(":%04X", port);
        List<Entry> entries = new ArrayList<>();
        for (Path table : TABLES) {
            String text;
            try {
                text = read(table);
            } catch (IOException e) {
                continue;
            }
            // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...",
            // addresses as HEXADDR:HEXPORT
            for (int hit = text.indexOf(hexPort); hit >= 0; ) {
                int start = text.lastIndexOf('\n', hit) + 1;
                int end = text.indexOf('\n', hit);
                if (end < 0) end = text.length();
                Entry e = entry(text.substring(start, end));
                if (e != null && (e.local().getPort() == port || e.remote().getPort() == port)) entries.add(e);
                hit = text.indexOf(hexPort, end);
            }
        }
        return entries;
    }

    private static Entry entry(String line) {
        String[] f = line.trim().split("\\s+");
        if (f.length < 8) return null;
        try {
            return new Entry(address(f[1]), address(f[2]), f[3], Long.parseLong(f[7]));
        } catch (IllegalArgumentException | UnknownHostException | StringIndexOutOfBoundsException e) {
            return null; // the heading, or not a line of the table
        }
    }

    /** The whole table in few reads: the kernel makes it afresh for each read call. */
    private static String read(Path table) throws IOException {
        byte[] buf = new byte[1 << 17];
        int size = 0;
        try (FileInputStream in = new FileInputStream(table.toFile())) {
            for (int n; (n = in.read(buf, size, buf.length - size)) > 0; ) {
                size += n;
                if (size == buf.length) buf = Arrays.copyOf(buf, buf.length * 2);
            }
        }
        return new String(buf, 0, size, StandardCharsets.ISO_8859_1);
    }

    /**
     * "0100007F:1F90": the address as the kernel's 32-bit words in this machine's byte order. An
     * IPv4 address mapped into IPv6 comes back as IPv4, as the JDK gives a connection's ends.
     */
    private static InetSocketAddress address(String field) throws UnknownHostException {
        int colon = field.indexOf(':');
        String hex = field.substring(0, colon);
        if (hex.length() != 8 && hex.length() != 32) throw new IllegalArgumentException(field);
        byte[] bytes = new byte[hex.length() / 2];
        boolean little = ByteOrder.nativeOrder() == ByteOrder.LITTLE_ENDIAN;
        for (int word = 0; word < bytes.length / 4; word++) {
            int v = Integer.parseUnsignedInt(hex.substring(word * 8, word * 8 + 8), 16);
            for (int i = 0; i < 4; i++) {
                int shift = little ? 8 * i : 8 * (3 - i);
                bytes[word * 4 + i] = (byte) (v >>> shift);
            }
        }
        int port = Integer.parseInt(field.substring(colon + 1), 16);
        return new InetSocketAddress(InetAddress.getByAddress(bytes), port);
    }
}
