#pragma once

#include <QByteArray>
#include <QString>
#include <string>

// Secrets in this process's memory: kept out of core dumps, and wiped from
// the buffers the program owns once they have served. Copies made by Qt or
// by the drivers (QSettings' cache of a file, implicit copies of a QString,
// a driver's own buffers) are out of reach.
namespace secretmemory {

// No core file, and no attaching by a debugger of the same user: RLIMIT_CORE
// 0 (soft and hard) and, on Linux, PR_SET_DUMPABLE 0. The window and
// cfp-admin call it first thing, before any secret is read. A no-op where
// neither exists (Windows).
void keepOutOfCoreDumps();

// Overwrites the buffer with zeros in a way the compiler keeps
// (sodium_memzero), then empties it. A buffer shared with another copy is
// only released: writing to it would detach and wipe a new copy.
void wipe(QByteArray &data);
void wipe(QString &text);
void wipe(std::string &text);

} // namespace secretmemory
