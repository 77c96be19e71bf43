/*
 * Makes pipes and device nodes and describes them as text, so a test can compare nodeIdentity
 * before and after an operation. The makers return an empty string on success and the system's
 * reason otherwise.
 */
#include "tests/support/file_nodes.h"

#include <cerrno>
#include <cstring>
#include <QFile>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace testsupport {

namespace {

QString reason()
{
    // Must run right after the failed call, before another one overwrites errno.
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString makeNamedPipe(const QString &path)
{
    if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
        return QStringLiteral("mkfifo %1: %2").arg(path, reason());
    return {};
}

bool canMakeDevices()
{
    return ::geteuid() == 0;
}

QString makeCharacterDevice(const QString &path)
{
    if (::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        return QStringLiteral("mknod %1: %2").arg(path, reason());
    return {};
}

QString nodeIdentity(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    // The octal mode includes the file type: a pipe with permissions 0600 reads 10600.
    return QStringLiteral("mode %1, device %2:%3, inode %4, size %5")
        .arg(status.st_mode, 0, 8)
        .arg(major(status.st_rdev))
        .arg(minor(status.st_rdev))
        .arg(status.st_ino)
        .arg(status.st_size);
}

} // namespace testsupport
