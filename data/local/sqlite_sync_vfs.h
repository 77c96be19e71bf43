#pragma once

#include <functional>

// SQLite syncs its journal and database file at each commit inside one
// call, where no progress handler runs: on a busy disk that holds the
// window for a few hundred milliseconds at the end of a large update, and
// so does the deletion of the rollback journal that ends it. This VFS, made
// the process's default over the platform's own, runs each sync and each
// file deletion on a worker thread while the calling thread calls the wait
// function set for it. Only with the SQLite wait handlers (a build option).
namespace sqlitesync {

// Once per process, before the first SQLite connection that should use it opens.
void install();

// What the calling thread calls while one of its syncs runs: `wait` for
// `owner`, or nothing when `wait` is empty and `owner` set the current one.
void setThreadWait(const void *owner, std::function<void()> wait);

} // namespace sqlitesync
