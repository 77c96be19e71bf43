#include "data/common/error.h"
#include "data/common/user_locale.h"
#include "tools/demo_builder.h"

#include <cstdio>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace {

// Every error line on standard error starts with the program's name.
constexpr QLatin1String kErrorPrefix("cfp-demo : ");

void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

QString usage()
{
    return QStringLiteral(
        "Usage : cfp-demo --ensure DOSSIER | --reset DOSSIER\n"
        "        cfp-demo -h | --help | --version\n"
        "\n"
        "  --ensure DOSSIER  crée la démonstration dans DOSSIER si elle n'y est pas encore ;\n"
        "                    une démonstration existante est laissée telle quelle\n"
        "  --reset DOSSIER   recrée la démonstration (l'ancienne est remplacée)\n"
        "  -h, --help        cette aide\n"
        "  --version         la version de cfp-demo\n"
        "\n"
        "DOSSIER doit être inexistant, vide ou contenir une démonstration. La fenêtre\n"
        "s'ouvre ensuite sur elle avec XDG_CONFIG_HOME=DOSSIER/config.");
}

} // namespace

int main(int argc, char *argv[])
{
    userlocale::apply();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cfp-demo"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 2 &&
        (arguments[1] == QLatin1String("-h") || arguments[1] == QLatin1String("--help"))) {
        print(stdout, usage());
        return 0;
    }
    if (arguments.size() == 2 && arguments[1] == QLatin1String("--version")) {
        print(stdout, QStringLiteral("cfp-demo " CFP_VERSION));
        return 0;
    }
    if (arguments.size() != 3 ||
        (arguments[1] != QLatin1String("--ensure") && arguments[1] != QLatin1String("--reset"))) {
        print(stderr, kErrorPrefix + (arguments.size() < 2
                                          ? QStringLiteral("aucune option indiquée")
                                          : QStringLiteral("ligne de commande refusée : %1")
                                                .arg(arguments.mid(1).join(QLatin1Char(' ')))));
        print(stderr, QString());
        print(stderr, usage());
        return 2;
    }
    const demo::Mode mode =
        arguments[1] == QLatin1String("--reset") ? demo::Mode::Reset : demo::Mode::Ensure;
    try {
        const demo::Summary summary = demo::prepare(arguments[2], mode);
        if (!summary.created) {
            print(stdout, QStringLiteral("Démonstration existante : %1").arg(summary.folder));
            return 0;
        }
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
