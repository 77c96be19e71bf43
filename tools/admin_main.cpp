#include "data/common/user_locale.h"
#include "data/config/secret_memory.h"
#include "tools/admin_commands.h"
#include "tools/command_line.h"

#include <memory>
#include <optional>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

int main(int argc, char *argv[])
{
    // Before any secret is read or typed: the passwords stay out of core files.
    secretmemory::keepOutOfCoreDumps();
    userlocale::apply();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Outlives the application, which may use it.
    std::optional<QTemporaryDir> runtime;
    std::unique_ptr<QCoreApplication> application;
    if (admin::drawsText(arguments)) {
        // A printed report needs the fonts, never a window server: a
        // display that is set but out of reach (a remote session) would
        // end the program. A platform the user chose is kept.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // A session without a runtime folder (cron, su): one of its own,
        // owner-only, or Qt's start warns about it on standard error.
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
            runtime.emplace();
            if (runtime->isValid())
                qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime->path()));
        }
        application = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("cfp-admin"));
    return admin::run(QCoreApplication::arguments());
}
