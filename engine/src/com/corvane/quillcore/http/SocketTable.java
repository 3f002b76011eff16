package com.corvane.quillcore.http;

import java.io.FileInputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.UnknownHostException;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.function.Predicate;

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
     * Shows {@code visit} the sockets whose local or remote port is {@code port}, table by table,
     * until it answers false; the other lines are skipped unparsed. The tables are read as they
     * come, in one pass, so a search ends as soon as it has found what it looks for. Nothing is
     * shown when a table cannot be read.
     */
    static void scan(int port, Predicate<Entry> visit) {
        String hexPort = String.format(":%04X", port);
        for (Path table : TABLES) {
            try (FileInputStream in = new FileInputStream(table.toFile())) {
                byte[] buf = new byte[1 << 16];
                String rest = "";
                for (int n; (n = in.read(buf)) > 0; ) {
                    String text = rest + new String(buf, 0, n, StandardCharsets.ISO_8859_1);
                    int whole = text.lastIndexOf('\n') + 1;
                    if (!visitLines(text.substring(0, whole), hexPort, port, visit)) return;
                    rest = text.substring(whole);
                }
                if (!visitLines(rest, hexPort, port, visit)) return;
            } catch (IOException e) {
                // not this table, then
            }
        }
    }

    /**
     * "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...", addresses
     * as HEXADDR:HEXPORT. The search for the port jumps from hit to hit. False: stop.
     */
    private static boolean visitLines(String text, String hexPort, int port, Predicate<Entry> visit) {
        for (int hit = text.indexOf(hexPort); hit >= 0; ) {
            int start = text.lastIndexOf('\n', hit) + 1;
            int end = text.indexOf('\n', hit);
            if (end < 0) end = text.length();
            Entry e = entry(text.substring(start, end));
            if (e != null && (e.local().getPort() == port || e.remote().getPort() == port) && !visit.test(e)) {
                return false;
            }
            hit = text.indexOf(hexPort, end);
        }
        return true;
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
