#include "app/main_window.h"
#include "data/common/command_line_text.h"
#include "data/common/user_locale.h"
#include "data/config/client_config.h"
#include "data/config/secret_memory.h"

#include <cstdio>
#include <optional>
#include <QApplication>
#include <QByteArray>
#include <QString>
#include <string_view>

namespace {

constexpr QLatin1String kProgram("correctif-facturation-patho");

void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

QString usage()
{
    return QStringLiteral(
               "Usage : correctif-facturation-patho\n"
               "        correctif-facturation-patho -h | --help | --version\n"
               "\n"
               "Ouvre la fenêtre du correctif de facturation : un affichage est nécessaire.\n"
               "\n"
               "  -h, --help  cette aide\n"
               "  --version   la version de correctif-facturation-patho\n"
               "\n"
               "La fenêtre ne prend aucun autre argument. Elle lit client.ini et\n"
               "deployment.ini dans %1 ;\n"
               "cfp-admin les écrit et les vérifie.")
        .arg(clientconfig::folder());
}

// Answers -h, --help and --version, and refuses any other argument, before
// the window needs a display (QApplication aborts without one): the exit
// code, or nothing when the window is to open.
std::optional<int> answerCommandLine(int argc, char *argv[])
{
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        QString refusal;
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == "-h" || argument == "--help")) {
            help = true;
        } else if (!optionsEnded && argument == "--version") {
            version = true;
        } else if (!optionsEnded && argument.size() > 1 && argument.front() == '-') {
            // Up to "=" only: what follows may be a password given by mistake.
            refusal = QStringLiteral("Option inconnue : %1")
                          .arg(QString::fromLocal8Bit(argument.substr(0, argument.find('='))));
        } else {
            refusal =
                QStringLiteral("Argument inattendu : %1").arg(QString::fromLocal8Bit(argv[i]));
        }
        if (!refusal.isEmpty()) {
            print(stderr, kProgram + QStringLiteral(" : ") + refusal);
            print(stderr, commandline::tryHelpLine(kProgram));
            return commandline::kUsageExitCode;
        }
    }
    if (help) {
        print(stdout, usage());
        return 0;
    }
    if (version) {
        print(stdout, QStringLiteral("correctif-facturation-patho " CFP_VERSION));
        return 0;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    // Before any secret is read: the passwords stay out of core files.
    secretmemory::keepOutOfCoreDumps();
    userlocale::apply();
    if (const std::optional<int> exitCode = answerCommandLine(argc, argv))
        return *exitCode;
    QApplication application(argc, argv);
    // A top-level window gets its own task-bar button on every platform.
    TFCorrectifFacturePatho window;
    window.show();
    return application.exec();
}
