package com.corvane.quillcore.http;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Comparator;
import java.util.Set;
import java.util.stream.Stream;

/**
 * Where the files of a signing live: one 0700 folder per engine in the temporary folder, holding
 * a 0700 folder per request. The engine holds a lock on its folder while it runs, so a starting
 * engine can tell the folders of engines that were killed (the lock is free) and remove them.
 */
public final class WorkFolders {
    private static final String PREFIX = "quillcore-engine-";
    private static final String LOCK = ".lock";
    private static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY =
        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));

    private final Path root;
    private volatile boolean closed;
    // Held, never used: the lock lasts as long as the channel is open, i.e. as long as this engine.
    @SuppressWarnings("unused")
    private final FileLock held;

    private WorkFolders(Path root, FileLock held) {
        this.root = root;
        this.held = held;
    }

    /** Removes what killed engines left in {@code temp}, then makes this engine's folder there. */
    public static WorkFolders create(Path temp) throws IOException {
        removeLeftovers(temp);
        Path root = Files.createTempDirectory(temp, PREFIX + ProcessHandle.current().pid() + "-", OWNER_ONLY);
        FileChannel channel = FileChannel.open(root.resolve(LOCK),
            java.nio.file.StandardOpenOption.CREATE_NEW, java.nio.file.StandardOpenOption.WRITE);
        return new WorkFolders(root, channel.lock());
    }

    public Path root() {
        return root;
    }

    /** A fresh 0700 folder for one request. */
    public Path forRequest() throws IOException {
        if (closed) throw new IOException("the engine is stopping");
        return Files.createTempDirectory(root, "request-", OWNER_ONLY);
    }

    /**
     * Removes the engine's folder as the engine ends. A request still running may write into it
     * meanwhile: the removal is tried again, briefly, until the folder is gone.
     */
    public void close() {
        closed = true;
        for (int attempt = 0; attempt < 5 && Files.exists(root, LinkOption.NOFOLLOW_LINKS); attempt++) {
            if (attempt > 0) {
                try {
                    Thread.sleep(50);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    return;
                }
            }
            deleteTree(root);
        }
    }

    /**
     * Engine folders of this user whose lock nobody holds: their engine has ended without
     * cleaning up. Anything else in the temporary folder is left alone.
     */
    private static void removeLeftovers(Path temp) {
        long uid = uid();
        try (DirectoryStream<Path> dirs = Files.newDirectoryStream(temp, PREFIX + "*")) {
            for (Path dir : dirs) {
                if (!ours(dir, uid)) continue;
                File lock = dir.resolve(LOCK).toFile();
                boolean abandoned;
                try (RandomAccessFile f = new RandomAccessFile(lock, "rw");
                     FileLock free = f.getChannel().tryLock()) {
                    abandoned = free != null;
                } catch (IOException | java.nio.channels.OverlappingFileLockException e) {
                    abandoned = false;
                }
                if (abandoned) deleteTree(dir);
            }
        } catch (IOException e) {
            System.err.println("quillcore: warning: cannot look for leftovers in " + temp + ": " + e.getMessage());
        }
    }

    private static boolean ours(Path dir, long uid) {
        try {
            PosixFileAttributes a = Files.readAttributes(dir, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
            return a.isDirectory() && uid >= 0 && uid == (Integer) Files.getAttribute(dir, "unix:uid",
                LinkOption.NOFOLLOW_LINKS) && Files.isRegularFile(dir.resolve(LOCK), LinkOption.NOFOLLOW_LINKS);
        } catch (IOException | UnsupportedOperationException | ClassCastException e) {
            return false;
        }
    }

    /** This process's user id: the owner of its /proc entry (the JDK has no call for it); -1 unknown. */
    static long uid() {
        try {
            return (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid");
        } catch (IOException | UnsupportedOperationException | ClassCastException e) {
            return -1;
        }
    }

    public static void deleteTree(Path dir) {
        try (Stream<Path> walk = Files.walk(dir)) {
            walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        } catch (IOException | java.io.UncheckedIOException e) {
            // An entry removed meanwhile by its request ends the walk early; what is left is removed
            // by a next try, or by the next engine that starts.
        }
    }
}
