#include "data/common/user_locale.h"

#include <QString>

#ifdef Q_OS_UNIX
#include <locale.h>
#endif

namespace userlocale {

bool installed(const QByteArray &name)
{
#ifdef Q_OS_UNIX
    // newlocale only looks: the process's own locale stays as it is.
    const locale_t found = newlocale(LC_TIME_MASK, name.constData(), locale_t(nullptr));
    if (found == locale_t(nullptr))
        return false;
    freelocale(found);
    return true;
#else
    Q_UNUSED(name);
    return true;
#endif
}

QLocale chosen(const QProcessEnvironment &environment, const InstalledCheck &isInstalled)
{
    const QLocale french(QLocale::French, QLocale::France);
    QString name;
    for (const char *variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        name = environment.value(QLatin1String(variable));
        if (!name.isEmpty())
            break;
    }
    // "fr_FR.UTF-8@euro": Qt reads the language and territory only.
    const QString bare = name.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    if (bare.isEmpty() || bare == QLatin1String("C") || bare == QLatin1String("POSIX"))
        return french;
    const QLocale named(bare);
    // Qt gives "C" for a name it cannot read.
    if (named.language() == QLocale::C || named.language() == QLocale::AnyLanguage)
        return french;
    // A French one is French formats already, installed or not.
    if (named.language() == QLocale::French || isInstalled(name.toLocal8Bit()))
        return named;
    return french;
}

void apply()
{
#ifdef Q_OS_UNIX
    QLocale::setDefault(chosen(QProcessEnvironment::systemEnvironment(), installed));
#else
    // Windows always has a locale of the user's own, set in its settings.
    QLocale::setDefault(QLocale::system());
#endif
}

} // namespace userlocale
