#include "lib/db_files.hpp"

#include <sqlite3.h>

#include <mutex>
#include <shared_mutex>

// SQLite keeps the POSIX locks of every connection of a process on one file
// together, and a closing connection leaves its descriptor open while another
// one holds a lock: closing any descriptor of a file drops all of this
// process's locks on it. But the closing connection looks first and closes
// after, outside the mutex that lock-taking holds; a lock that another thread
// takes in between goes with that close, and another process then writes
// beside that thread, which corrupts the file. So here a descriptor is closed
// only while no connection is taking a lock, and a lock is taken only while
// no descriptor is being closed. Both are short steps (locks are tried, never
// waited for, in this layer): a connection that waits for another process's
// lock sleeps between tries and holds up nobody else.

namespace sealdesk {
namespace {

constexpr const char* kName = "sealdesk-guarded";

// Taking a lock shares it; closing a descriptor has it alone. Never
// destroyed: a task thread may still close its connection as the process ends.
std::shared_mutex& lock_or_close() {
    static auto* m = new std::shared_mutex;
    return *m;
}

sqlite3_vfs* base_vfs = nullptr;  // SQLite's own, set once before registering

// Our file: SQLite's own one lies right behind it.
struct GuardedFile {
    sqlite3_file file;
    sqlite3_file* base() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* base_of(sqlite3_file* f) { return reinterpret_cast<GuardedFile*>(f)->base(); }
const sqlite3_io_methods& base_io(sqlite3_file* f) { return *base_of(f)->pMethods; }

int guarded_close(sqlite3_file* f) {
    std::unique_lock closing(lock_or_close());
    return base_io(f).xClose(base_of(f));
}

int guarded_lock(sqlite3_file* f, int level) {
    std::shared_lock taking(lock_or_close());
    return base_io(f).xLock(base_of(f), level);
}

// Every other step is SQLite's own.
const sqlite3_io_methods kGuardedIo = {
    3,
    guarded_close,
    [](sqlite3_file* f, void* buf, int n, sqlite3_int64 at) { return base_io(f).xRead(base_of(f), buf, n, at); },
    [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
        return base_io(f).xWrite(base_of(f), buf, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return base_io(f).xTruncate(base_of(f), size); },
    [](sqlite3_file* f, int flags) { return base_io(f).xSync(base_of(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return base_io(f).xFileSize(base_of(f), size); },
    guarded_lock,
    [](sqlite3_file* f, int level) { return base_io(f).xUnlock(base_of(f), level); },
    [](sqlite3_file* f, int* out) { return base_io(f).xCheckReservedLock(base_of(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return base_io(f).xFileControl(base_of(f), op, arg); },
    [](sqlite3_file* f) { return base_io(f).xSectorSize(base_of(f)); },
    [](sqlite3_file* f) { return base_io(f).xDeviceCharacteristics(base_of(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        const auto& io = base_io(f);
        return io.iVersion >= 2 && io.xShmMap ? io.xShmMap(base_of(f), region, size, extend, out) : SQLITE_IOERR_SHMMAP;
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        const auto& io = base_io(f);
        return io.iVersion >= 2 && io.xShmLock ? io.xShmLock(base_of(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
    },
    [](sqlite3_file* f) {
        const auto& io = base_io(f);
        if (io.iVersion >= 2 && io.xShmBarrier) io.xShmBarrier(base_of(f));
    },
    [](sqlite3_file* f, int remove) {
        const auto& io = base_io(f);
        return io.iVersion >= 2 && io.xShmUnmap ? io.xShmUnmap(base_of(f), remove) : SQLITE_OK;
    },
    [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        const auto& io = base_io(f);
        if (io.iVersion >= 3 && io.xFetch) return io.xFetch(base_of(f), at, n, out);
        *out = nullptr;  // no mapping: SQLite reads instead
        return SQLITE_OK;
    },
    [](sqlite3_file* f, sqlite3_int64 at, void* p) {
        const auto& io = base_io(f);
        return io.iVersion >= 3 && io.xUnfetch ? io.xUnfetch(base_of(f), at, p) : SQLITE_OK;
    },
};

int guarded_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* g = reinterpret_cast<GuardedFile*>(f);
    const int rc = base_vfs->xOpen(base_vfs, name, g->base(), flags, out_flags);
    // SQLite closes a file whose methods are set, even after a failed open.
    g->file.pMethods = g->base()->pMethods ? &kGuardedIo : nullptr;
    return rc;
}

sqlite3_vfs make_vfs() {
    sqlite3_vfs v = *base_vfs;  // the same limits and version
    v.pNext = nullptr;
    v.szOsFile = static_cast<int>(sizeof(GuardedFile)) + base_vfs->szOsFile;
    v.zName = kName;
    v.pAppData = nullptr;
    v.xOpen = guarded_open;
    // The rest forward to SQLite's own layer with its own handle, which they may use.
    v.xDelete = [](sqlite3_vfs*, const char* n, int sync) { return base_vfs->xDelete(base_vfs, n, sync); };
    v.xAccess = [](sqlite3_vfs*, const char* n, int flags, int* out) {
        return base_vfs->xAccess(base_vfs, n, flags, out);
    };
    v.xFullPathname = [](sqlite3_vfs*, const char* n, int size, char* out) {
        return base_vfs->xFullPathname(base_vfs, n, size, out);
    };
    v.xDlOpen = [](sqlite3_vfs*, const char* n) { return base_vfs->xDlOpen(base_vfs, n); };
    v.xDlError = [](sqlite3_vfs*, int n, char* out) { base_vfs->xDlError(base_vfs, n, out); };
    v.xDlSym = [](sqlite3_vfs*, void* h, const char* n) { return base_vfs->xDlSym(base_vfs, h, n); };
    v.xDlClose = [](sqlite3_vfs*, void* h) { base_vfs->xDlClose(base_vfs, h); };
    v.xRandomness = [](sqlite3_vfs*, int n, char* out) { return base_vfs->xRandomness(base_vfs, n, out); };
    v.xSleep = [](sqlite3_vfs*, int us) { return base_vfs->xSleep(base_vfs, us); };
    v.xCurrentTime = [](sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); };
    v.xGetLastError = [](sqlite3_vfs*, int n, char* out) { return base_vfs->xGetLastError(base_vfs, n, out); };
    if (v.iVersion >= 2 && base_vfs->xCurrentTimeInt64)
        v.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
            return base_vfs->xCurrentTimeInt64(base_vfs, out);
        };
    if (v.iVersion >= 3) {
        // Test hooks that swap system calls are not used through this layer.
        v.xSetSystemCall = nullptr;
        v.xGetSystemCall = nullptr;
        v.xNextSystemCall = nullptr;
    }
    return v;
}

}  // namespace

const char* guarded_files_name() {
    static const bool registered = [] {
        base_vfs = sqlite3_vfs_find(nullptr);
        if (!base_vfs) return false;
        static sqlite3_vfs vfs = make_vfs();
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    // Without it SQLite's own layer is used, with the race it has.
    return registered ? kName : nullptr;
}

}  // namespace sealdesk
