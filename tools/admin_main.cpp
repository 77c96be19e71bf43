#include "tools/admin_commands.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cfp-admin"));
    return admin::run(QCoreApplication::arguments());
}
