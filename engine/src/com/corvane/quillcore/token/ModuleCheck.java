package com.corvane.quillcore.token;

import com.corvane.quillcore.Refusal;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A token module is loaded into the engine only once a child process of the same runtime has
 * loaded it. While a module's initialisers run, the system's loader lock is held, and with it
 * every library look-up of the process, the engine's own stop included: one that hangs there
 * would stall the engine, and one that crashes would end it. The child takes that risk instead.
 * A child that has not answered within {@link #LOAD_SECONDS} is killed and the module named; one
 * that crashed names the module, which stays out until its file changes (device, inode, size,
 * modification time).
 */
final class ModuleCheck {
    static final long LOAD_SECONDS = 20;
    /** The signal a crash report names first ("#  SIGSEGV (0xb) at pc=..."). */
    private static final Pattern REPORTED_SIGNAL = Pattern.compile("#\\s+(SIG[A-Z]+) \\(0x[0-9a-f]+\\)");
    private static final Map<Integer, String> SIGNALS = Map.of(1, "SIGHUP", 2, "SIGINT", 3, "SIGQUIT", 4, "SIGILL",
        5, "SIGTRAP", 6, "SIGABRT", 7, "SIGBUS", 8, "SIGFPE", 9, "SIGKILL", 11, "SIGSEGV");

    /** What the child's loading came to: "" when it answered, null when it was ended unanswered, else how it ended. */
    private static final class Check {
        final Object identity;
        final long started = System.nanoTime();
        final CompletableFuture<String> ended = new CompletableFuture<>();
        volatile Process child;

        Check(Object identity) {
            this.identity = identity;
        }
    }

    private static final Map<String, Check> checks = new HashMap<>();
    /** Modules this engine has loaded: the runtime keeps them, whatever becomes of their files. */
    private static final Set<String> loaded = ConcurrentHashMap.newKeySet();
    private static volatile Path workFolder;
    private static volatile boolean stopping;

    private ModuleCheck() {}

    /** Where the children run: nothing they might leave behind lands in the program's folder. */
    static void runIn(Path folder) {
        workFolder = folder;
    }

    static void loaded(String path) {
        loaded.add(path);
    }

    /**
     * Returns once the module is known to load without hanging or crashing; refuses, naming it,
     * when it crashed its child, or when its child has not answered within the bound.
     */
    static void await(String path) throws Refusal {
        if (loaded.contains(path)) return;
        Check check = checkFor(path);
        long left = check.started + TimeUnit.SECONDS.toNanos(LOAD_SECONDS) - System.nanoTime();
        String end;
        try {
            end = check.ended.get(Math.max(0, left), TimeUnit.NANOSECONDS);
        } catch (TimeoutException e) {
            end = null;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new Refusal(500, "Waiting for the token module was interrupted");
        } catch (ExecutionException e) {
            end = "";
        }
        if (end == null) {
            throw new Refusal(503, "The token module " + path + " did not answer within " + LOAD_SECONDS
                + " s while loading");
        }
        if (!end.isEmpty()) {
            throw new Refusal(503, "The token module " + path + " stopped the signing engine while loading (" + end
                + "); it is left out until it changes");
        }
    }

    /** The check of the module as its file is now: the one made, or one started now. */
    private static Check checkFor(String path) {
        Object identity = identity(path);
        synchronized (checks) {
            Check known = checks.get(path);
            if (known != null && known.identity.equals(identity)) return known;
            if (known != null) kill(known);
            Check check = new Check(identity);
            checks.put(path, check);
            start(path, check);
            return check;
        }
    }

    private static Object identity(String path) {
        try {
            Map<String, Object> a = Files.readAttributes(Path.of(path), "unix:dev,ino,size,lastModifiedTime");
            return List.of(a.get("dev"), a.get("ino"), a.get("size"), a.get("lastModifiedTime"));
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
            // A name the loader looks for in its own places, or no file: checked once per engine.
            return "no file";
        }
    }

    private static void start(String path, Check check) {
        List<String> command = new ArrayList<>(List.of(
            Path.of(System.getProperty("java.home"), "bin", "java").toString(),
            "-Xshare:auto", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-Xms4m", "-Xmx32m", "-XX:-UsePerfData",
            // The crash report comes here on the child's output, where its signal is read; no file.
            "-XX:+ErrorFileToStderr", "-XX:-CreateCoredumpOnCrash",
            "--add-exports=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED",
            "-cp", classPath(), ModuleProbe.class.getName(), path));
        ProcessBuilder pb = new ProcessBuilder(command).redirectErrorStream(true);
        if (workFolder != null) pb.directory(workFolder.toFile());
        Thread watch = new Thread(() -> watch(path, check, pb), "module-check");
        watch.setDaemon(true);
        watch.start();
        CompletableFuture.delayedExecutor(LOAD_SECONDS, TimeUnit.SECONDS).execute(() -> {
            if (check.ended.isDone()) return;
            // A hang is not remembered: the next request that needs the module tries again.
            synchronized (checks) {
                checks.remove(path, check);
            }
            if (stopping) return;
            System.err.println("quillcore: the token module " + path + " did not answer within " + LOAD_SECONDS
                + " s while loading: its process is ended");
            kill(check);
        });
    }

    /** The engine's class path with each entry made absolute: the child runs in another folder. */
    private static String classPath() {
        List<String> entries = new ArrayList<>();
        for (String e : System.getProperty("java.class.path", "").split(java.io.File.pathSeparator)) {
            if (!e.isEmpty()) entries.add(Path.of(e).toAbsolutePath().toString());
        }
        return String.join(java.io.File.pathSeparator, entries);
    }

    private static void watch(String path, Check check, ProcessBuilder pb) {
        Process child;
        try {
            synchronized (check) {
                if (stopping || check.ended.isDone()) return;
                child = pb.start();
                check.child = child;
            }
        } catch (IOException e) {
            System.err.println("quillcore: the token module " + path + " could not be tried first: " + e.getMessage());
            check.ended.complete("");
            return;
        }
        boolean started = false, answered = false;
        String reported = null;
        try (BufferedReader out = new BufferedReader(new InputStreamReader(child.getInputStream(),
                StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null; ) {
                if (line.equals(ModuleProbe.STARTED)) started = true;
                if (line.equals(ModuleProbe.ANSWERED)) answered = true;
                Matcher m = REPORTED_SIGNAL.matcher(line);
                if (reported == null && m.find()) reported = m.group(1);
            }
            int status = child.waitFor();
            if (answered) {
                check.ended.complete("");
            } else if (!started) {
                // The child never got to the module: load it here, as without a check.
                System.err.println("quillcore: the token module " + path + " could not be tried first (status "
                    + status + ")");
                check.ended.complete("");
            } else {
                String how = reported != null ? reported
                    : status > 128 ? SIGNALS.getOrDefault(status - 128, "signal " + (status - 128))
                    : "exit status " + status;
                if (check.ended.complete(how)) {
                    System.err.println("quillcore: the token module " + path + " ended its process while loading ("
                        + how + "): left out until it changes");
                }
            }
        } catch (IOException | InterruptedException e) {
            check.ended.complete("");
        }
    }

    /** Ends the child; whoever waits for it is told that the module did not answer. */
    private static void kill(Check check) {
        check.ended.complete(null);
        synchronized (check) {
            Process child = check.child;
            if (child != null) {
                child.descendants().forEach(ProcessHandle::destroyForcibly);
                child.destroyForcibly();
            }
        }
    }

    /** Ends every child still loading: the engine's stop never waits for a module. */
    static void stopAll() {
        stopping = true;
        synchronized (checks) {
            checks.values().forEach(ModuleCheck::kill);
        }
    }
}
