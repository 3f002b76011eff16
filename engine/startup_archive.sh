#!/bin/sh
# Remakes the engine runtime's class-data archive (lib/server/classes.jsa) from the classes the
# engine loads while starting: the engine runs once on a loopback port of the kernel's choice until
# it listens, and the JDK classes it loaded are dumped with the runtime's own start-up list. Each
# start then maps them instead of reading, verifying and linking them again. The engine's own
# classes stay out: an archive that names the jar's folder would not fit an installed copy.
#   startup_archive.sh RUNTIME JAR CLASSLIST_OUT LIB_JARS...
set -eu
runtime=$1 jar=$2 out=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/quillcore-archive-XXXXXX")
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The jar finds its libraries in lib/ beside it, as in the installed layout.
mkdir "$work/lib"
cp "$jar" "$work/quillcore.jar"
for lib in "$@"; do ln -s "$(realpath "$lib")" "$work/lib/$(basename "$lib")"; done
cd "$work"

"$runtime/bin/java" -XX:DumpLoadedClassList=engine.classlist -Dsigner.port=0 -jar quillcore.jar \
    >engine.out 2>engine.err &
pid=$!
tries=0
until grep -q "listening on" engine.out; do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "startup_archive.sh: the engine stopped before listening:" >&2
        cat engine.err >&2
        exit 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 12000 ]; then
        echo "startup_archive.sh: the engine did not listen within two minutes" >&2
        exit 1
    fi
    sleep 0.01
done
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=

# The engine's own classes are not found without its class path: the dump skips them, by design.
if [ -f "$runtime/lib/classlist" ]; then
    cat "$runtime/lib/classlist" engine.classlist > startup.classlist
else
    cp engine.classlist startup.classlist
fi
if ! "$runtime/bin/java" -Xshare:dump -XX:SharedClassListFile=startup.classlist \
        -XX:SharedArchiveFile=classes.jsa -Xlog:cds=error >dump.log 2>&1; then
    echo "startup_archive.sh: the class-data dump failed:" >&2
    cat dump.log >&2
    exit 1
fi
mv -f classes.jsa "$runtime/lib/server/classes.jsa"
mv -f startup.classlist "$out"
