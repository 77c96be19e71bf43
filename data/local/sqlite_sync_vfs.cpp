/*
 * Puts a layer over the platform's SQLite VFS and makes it the default, so that a thread can keep
 * running a function of its own while SQLite syncs or deletes a file. install() builds and
 * registers the layer once; setThreadWait() gives the current thread its function. Syncs and
 * deletions then go through whileWaiting(), and the other calls are passed straight to the
 * platform. Connections opened before install() keep the VFS they had. Without
 * CFP_SQLITE_WAIT_HANDLERS, both public functions do nothing.
 */
#include "data/local/sqlite_sync_vfs.h"

#if CFP_SQLITE_WAIT_HANDLERS

#include <chrono>
#include <future>
#include <mutex>
#include <sqlite3.h>

namespace sqlitesync {

namespace {

// Compared with the owner passed to setThreadWait(), never dereferenced.
thread_local const void *t_owner = nullptr;
thread_local std::function<void()> t_wait;

// Filled in by install() and left unchanged afterwards. SQLite keeps pointers to g_vfs and
// g_methods, so they need static storage.
sqlite3_vfs *g_real = nullptr;
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods{};

// The pause between two calls of the wait function. A sync that ends within 3 ms never calls it;
// one of 17 ms calls it about three times, if the function itself is quick.
constexpr std::chrono::milliseconds kWaitSlice{5};

// Our file: the platform's file right after it, in the same allocation.
struct File {
    // Must stay the first member: SQLite handles the file as a sqlite3_file pointer, and real()
    // casts that pointer back to File.
    sqlite3_file base;
    sqlite3_file *real;
};

sqlite3_file *real(sqlite3_file *file)
{
    return reinterpret_cast<File *>(file)->real;
}

// Runs `call` on a worker thread while the calling thread calls its wait
// function; at once on the calling thread when it has none.
template <typename Call> int whileWaiting(Call call)
{
    // A copy, so that the function stays alive while it runs even if it calls setThreadWait()
    // itself.
    const std::function<void()> wait = t_wait;
    if (!wait)
        return call();
    auto done = std::async(std::launch::async, std::move(call));
    // The wait function runs in the middle of a SQLite call, so it must not use the connection
    // that is waiting.
    while (done.wait_for(kWaitSlice) != std::future_status::ready)
        wait();
    return done.get();
}

int fileSync(sqlite3_file *file, int flags)
{
    sqlite3_file *inner = real(file);
    // The file is the calling thread's until the sync returns: the worker
    // is the only one to touch it meanwhile.
    return whileWaiting([inner, flags] { return inner->pMethods->xSync(inner, flags); });
}

// A file whose real open set no methods has nothing to close. Clearing our own pMethods marks the
// file as closed for SQLite.
int fileClose(sqlite3_file *file)
{
    sqlite3_file *inner = real(file);
    const int rc = inner->pMethods ? inner->pMethods->xClose(inner) : SQLITE_OK;
    file->pMethods = nullptr;
    return rc;
}

// This and the following forwarders pass the inner file, not ours, because the platform's methods
// expect their own structure behind the pointer.
int fileRead(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int fileWrite(sqlite3_file *f, const void *buffer, int amount, sqlite3_int64 offset)
{
    return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
int fileTruncate(sqlite3_file *f, sqlite3_int64 size)
{
    return real(f)->pMethods->xTruncate(real(f), size);
}
int fileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    return real(f)->pMethods->xFileSize(real(f), size);
}
int fileLock(sqlite3_file *f, int level)
{
    return real(f)->pMethods->xLock(real(f), level);
}
int fileUnlock(sqlite3_file *f, int level)
{
    return real(f)->pMethods->xUnlock(real(f), level);
}
int fileCheckReservedLock(sqlite3_file *f, int *out)
{
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int fileControl(sqlite3_file *f, int op, void *arg)
{
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int fileSectorSize(sqlite3_file *f)
{
    return real(f)->pMethods->xSectorSize(real(f));
}
int fileDeviceCharacteristics(sqlite3_file *f)
{
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
// The four shared-memory calls came with version 2 of the I/O methods, and the fetch pair below
// with version 3; vfsOpen() checks the version before it exposes them.
int fileShmMap(sqlite3_file *f, int region, int size, int extend, void volatile **out)
{
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int fileShmLock(sqlite3_file *f, int offset, int n, int flags)
{
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file *f)
{
    real(f)->pMethods->xShmBarrier(real(f));
}
int fileShmUnmap(sqlite3_file *f, int deleteFlag)
{
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
int fileFetch(sqlite3_file *f, sqlite3_int64 offset, int amount, void **out)
{
    return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int fileUnfetch(sqlite3_file *f, sqlite3_int64 offset, void *page)
{
    return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

// SQLite allocates szOsFile bytes, which install() sets large enough for both structures: ours
// comes first and the platform's starts at ours + 1. Both pMethods start null, since SQLite calls
// xClose, even after a failed open, whenever they are set.
int vfsOpen(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *ours = reinterpret_cast<File *>(file);
    ours->real = reinterpret_cast<sqlite3_file *>(ours + 1);
    ours->real->pMethods = nullptr;
    ours->base.pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, ours->real, flags, outFlags);
    // The platform's methods must offer every call ours forward.
    if (ours->real->pMethods && ours->real->pMethods->iVersion >= 3)
        ours->base.pMethods = &g_methods;
    else if (ours->real->pMethods && rc == SQLITE_OK) {
        // Opened, but with methods older than version 3: the inner file is closed here, because
        // SQLite sees null methods on ours and will not do it.
        ours->real->pMethods->xClose(ours->real);
        return SQLITE_CANTOPEN;
    }
    return rc;
}

// The worker can use `name` by pointer because whileWaiting() does not return before the deletion
// is done.
int vfsDelete(sqlite3_vfs *, const char *name, int syncDir)
{
    // The rollback journal goes at each commit: unlinking a large one takes
    // the file system tens of milliseconds.
    return whileWaiting([name, syncDir] { return g_real->xDelete(g_real, name, syncDir); });
}
// Here and below, the platform's VFS receives itself as first argument and not ours, as its
// functions may read their own pAppData, which is null in g_vfs.
int vfsAccess(sqlite3_vfs *, const char *name, int flags, int *out)
{
    return g_real->xAccess(g_real, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    return g_real->xFullPathname(g_real, name, size, out);
}
void *vfsDlOpen(sqlite3_vfs *, const char *name)
{
    return g_real->xDlOpen(g_real, name);
}
void vfsDlError(sqlite3_vfs *, int size, char *out)
{
    g_real->xDlError(g_real, size, out);
}
void (*vfsDlSym(sqlite3_vfs *, void *handle, const char *symbol))(void)
{
    return g_real->xDlSym(g_real, handle, symbol);
}
void vfsDlClose(sqlite3_vfs *, void *handle)
{
    g_real->xDlClose(g_real, handle);
}
int vfsRandomness(sqlite3_vfs *, int size, char *out)
{
    return g_real->xRandomness(g_real, size, out);
}
int vfsSleep(sqlite3_vfs *, int microseconds)
{
    return g_real->xSleep(g_real, microseconds);
}
int vfsCurrentTime(sqlite3_vfs *, double *out)
{
    return g_real->xCurrentTime(g_real, out);
}
int vfsGetLastError(sqlite3_vfs *, int size, char *out)
{
    return g_real->xGetLastError(g_real, size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out)
{
    return g_real->xCurrentTimeInt64(g_real, out);
}

} // namespace

// Does nothing when there is no default VFS or when it is older than version 2, which introduced
// the xCurrentTimeInt64 that ours forwards.
void install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Must be looked up before ours is registered as the default; otherwise g_real would be
        // our own layer and each call would forward to itself.
        g_real = sqlite3_vfs_find(nullptr);
        if (!g_real || g_real->iVersion < 2)
            return;
        g_methods = sqlite3_io_methods{3,
                                       fileClose,
                                       fileRead,
                                       fileWrite,
                                       fileTruncate,
                                       fileSync,
                                       fileSize,
                                       fileLock,
                                       fileUnlock,
                                       fileCheckReservedLock,
                                       fileControl,
                                       fileSectorSize,
                                       fileDeviceCharacteristics,
                                       fileShmMap,
                                       fileShmLock,
                                       fileShmBarrier,
                                       fileShmUnmap,
                                       fileFetch,
                                       fileUnfetch};
        // The copy brings over the fields not set below, such as the longest path length.
        g_vfs = *g_real;
        // Version 2 keeps SQLite from using the system-call functions of version 3, which are not
        // forwarded.
        g_vfs.iVersion = 2;
        // If File takes 16 bytes and the platform's file 120, SQLite allocates 136 for each open
        // file.
        g_vfs.szOsFile = int(sizeof(File)) + g_real->szOsFile;
        g_vfs.pNext = nullptr;
        g_vfs.zName = "cfp-sync-wait";
        g_vfs.pAppData = nullptr;
        g_vfs.xOpen = vfsOpen;
        g_vfs.xDelete = vfsDelete;
        g_vfs.xAccess = vfsAccess;
        g_vfs.xFullPathname = vfsFullPathname;
        g_vfs.xDlOpen = vfsDlOpen;
        g_vfs.xDlError = vfsDlError;
        g_vfs.xDlSym = vfsDlSym;
        g_vfs.xDlClose = vfsDlClose;
        g_vfs.xRandomness = vfsRandomness;
        g_vfs.xSleep = vfsSleep;
        g_vfs.xCurrentTime = vfsCurrentTime;
        g_vfs.xGetLastError = vfsGetLastError;
        g_vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
        // Comes last, since other threads may use the VFS as soon as it is registered. The 1 makes
        // it the default for connections that name none.
        sqlite3_vfs_register(&g_vfs, 1);
    });
}

// Acts on the calling thread alone. A new function replaces the current one whoever owns it, while
// an empty one clears it only for its owner. If A sets, then B sets, A's clearing changes nothing;
// B's clearing leaves the thread with no function, as A's is not restored.
void setThreadWait(const void *owner, std::function<void()> wait)
{
    if (wait) {
        t_owner = owner;
        t_wait = std::move(wait);
    } else if (t_owner == owner) {
        t_owner = nullptr;
        t_wait = {};
    }
}

} // namespace sqlitesync

#else

namespace sqlitesync {
// Same interface without the layer, so callers need no condition of their own; SQLite keeps the
// platform's VFS.
void install() {}
void setThreadWait(const void *, std::function<void()>) {}
} // namespace sqlitesync

#endif
