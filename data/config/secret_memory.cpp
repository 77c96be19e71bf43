#include "data/config/secret_memory.h"

#include <sodium.h>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace secretmemory {

void keepOutOfCoreDumps()
{
#ifdef Q_OS_UNIX
    // Lowering a limit cannot fail; a hard limit of 0 cannot be raised again
    // without privileges.
    const struct rlimit none {
    };
    setrlimit(RLIMIT_CORE, &none);
#endif
#ifdef Q_OS_LINUX
    // Also no core through a core_pattern pipe, which ignores RLIMIT_CORE,
    // and no ptrace or /proc/PID/mem by the same user.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void wipe(QByteArray &data)
{
    if (data.isDetached() && !data.isEmpty())
        sodium_memzero(data.data(), size_t(data.size()));
    data.clear();
}

void wipe(QString &text)
{
    if (text.isDetached() && !text.isEmpty())
        sodium_memzero(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

void wipe(std::string &text)
{
    // The whole capacity: a shorter secret may follow a longer one.
    text.resize(text.capacity());
    if (!text.empty())
        sodium_memzero(text.data(), text.size());
    text.clear();
}

} // namespace secretmemory
