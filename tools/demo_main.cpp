/*
 * Creates or keeps a demo folder from the command line and reports the outcome in French. main()
 * parses the arguments into a Request, answers help and then version, and only after those hands
 * the folder and mode to demo::prepare(). Results go to standard output with exit code 0. Errors
 * go to standard error, with one code for a refused command line and 1 for a failed preparation,
 * so a calling script can tell the two apart.
 */
#include "data/common/command_line_text.h"
#include "data/common/error.h"
#include "data/common/user_locale.h"
#include "tools/demo_builder.h"

#include <cstdio>
#include <optional>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace {

constexpr QLatin1String kProgram("cfp-demo");

// Every error line on standard error starts with the program's name.
constexpr QLatin1String kErrorPrefix("cfp-demo : ");

void print(std::FILE *stream, const QString &text)
{
    // Converted to the locale's 8-bit encoding with the newline already appended, so text and line
    // end go out in a single write.
    const QByteArray bytes = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

QString usage()
{
    return QStringLiteral(
        "Usage : cfp-demo --ensure DOSSIER | --reset DOSSIER\n"
        "        cfp-demo -h | --help | --version\n"
        "\n"
        "  --ensure DOSSIER  crée la démonstration dans DOSSIER si elle n'y est pas\n"
        "                    encore ; une démonstration existante est laissée telle\n"
        "                    quelle\n"
        "  --reset DOSSIER   recrée la démonstration (l'ancienne est remplacée)\n"
        "  -h, --help        cette aide\n"
        "  --version         la version de cfp-demo\n"
        "\n"
        "DOSSIER doit être inexistant, vide ou contenir une démonstration. La fenêtre\n"
        "s'ouvre ensuite sur elle avec XDG_CONFIG_HOME=DOSSIER/config.");
}

// What the command line asks for.
struct Request {
    bool help = false;
    bool version = false;
    std::optional<demo::Mode> mode;
    QString folder;
};

// Throws Error for a refused command line.
Request parse(const QStringList &arguments)
{
    Request request;
    // Starts at 1 because the first argument is the program's own name.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        // Up to "=" only: what follows may be a password given by mistake.
        const QString name = argument.section(QLatin1Char('='), 0, 0);
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            request.help = true;
        } else if (argument == QLatin1String("--version")) {
            request.version = true;
        } else if (name == QLatin1String("--ensure") || name == QLatin1String("--reset")) {
            // Also refuses the same option given twice, since the mode is set by the first one.
            if (request.mode)
                throw Error(QStringLiteral("--ensure et --reset s'excluent, une seule fois"));
            request.mode =
                name == QLatin1String("--reset") ? demo::Mode::Reset : demo::Mode::Ensure;
            // The form with "=" keeps everything after the first one, so "--reset=/tmp/a=b" gives
            // the folder "/tmp/a=b". Otherwise the next argument is the folder, and ++i keeps the
            // loop from reading it again as an option.
            if (argument.contains(QLatin1Char('=')))
                request.folder = argument.section(QLatin1Char('='), 1);
            else if (i + 1 < arguments.size())
                request.folder = arguments[++i];
            // Catches a missing next argument, an empty value after "=" and a folder name made of
            // blanks.
            if (request.folder.trimmed().isEmpty())
                throw Error(QStringLiteral("L'option %1 attend un dossier").arg(name));
        } else if (argument.startsWith(QLatin1Char('-'))) {
            throw Error(QStringLiteral("Option inconnue : %1").arg(name));
        } else {
            throw Error(QStringLiteral("Argument inattendu : %1").arg(argument));
        }
    }
    // Guarantees to main() that a Request asking for neither help nor version has a mode and a
    // folder.
    if (!request.help && !request.version && !request.mode)
        throw Error(QStringLiteral("aucune option indiquée (--ensure DOSSIER ou --reset "
                                   "DOSSIER)"));
    return request;
}

} // namespace

int main(int argc, char *argv[])
{
    userlocale::apply();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cfp-demo"));
    Request request;
    try {
        request = parse(QCoreApplication::arguments());
    } catch (const Error &refusal) {
        print(stderr, kErrorPrefix + refusal.message());
        print(stderr, commandline::tryHelpLine(kProgram));
        return commandline::kUsageExitCode;
    }
    if (request.help) {
        print(stdout, usage());
        return 0;
    }
    if (request.version) {
        // CFP_VERSION has to be a string literal, since it is joined to the text at compile time.
        print(stdout, QStringLiteral("cfp-demo " CFP_VERSION));
        return 0;
    }
    try {
        // Dereferencing the mode is valid here because parse() requires one unless help or version
        // was asked, and both have returned above.
        const demo::Summary summary = demo::prepare(request.folder, *request.mode);
        if (!summary.created) {
            print(stdout, QStringLiteral("Démonstration existante : %1").arg(summary.folder));
            return 0;
        }
        // Chained arg() calls fill the lowest remaining marker, so their order must follow the
        // sentence: folder, periods, requests, sold items, then unbilled items.
        print(stdout, QStringLiteral("Démonstration créée dans %1 : %2 périodes, %3 requêtes de "
                                     "pathologie, %4 articles vendus dont %5 non facturés.")
                          .arg(summary.folder)
                          .arg(summary.periods)
                          .arg(summary.requests)
                          .arg(summary.soldItems)
                          .arg(summary.unbilledItems));
        return 0;
    } catch (const Error &error) {
        print(stderr, kErrorPrefix + error.message());
        return 1;
    }
}
