#pragma once

#include <QString>

// Names that are not regular files (POSIX), for what must refuse to write
// over them and leave them as they are.
namespace testsupport {

// A named pipe at `path`: empty, or why it could not be made. No reader is
// ever needed: nothing opens it.
QString makeNamedPipe(const QString &path);

// Device nodes can be made by root only.
bool canMakeDevices();
// A character device node with /dev/full's numbers at `path`, in a scratch
// folder: empty, or why it could not be made.
QString makeCharacterDevice(const QString &path);

// What identifies the node `path` names itself (a link is not followed):
// its type, device numbers, inode and size; empty when there is none.
QString nodeIdentity(const QString &path);

} // namespace testsupport
