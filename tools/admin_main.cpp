#include "data/config/secret_memory.h"
#include "tools/admin_commands.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    // Before any secret is read or typed: the passwords stay out of core files.
    secretmemory::keepOutOfCoreDumps();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cfp-admin"));
    return admin::run(QCoreApplication::arguments());
}
