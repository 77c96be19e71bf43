/*
 * Turns client.ini into checked values, or into an Error whose French text names what to correct.
 * The readers open the file through openClientFile(), which refuses a missing, unreadable or
 * ambiguous one, find their section with sectionFor(), and pass their numbers through
 * integerValue(). The folder override is the one setting kept between calls: setFolder() writes it
 * and the paths derive from folder(), so it has to be set before the first read and before other
 * threads use the configuration.
 */
#include "data/config/client_config.h"

#include "data/common/error.h"
#include "data/config/ini_file.h"

#include <climits>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

namespace clientconfig {

namespace {
constexpr auto kAppFolder = "correctif-facturation-patho";

// Empty means no override. Being local to the function, the string is built at the first call,
// whatever the order in which other static objects start.
QString &folderOverride()
{
    static QString path;
    return path;
}

// Gives the section as the file spells it, since QSettings tells "Alias.BM" from "alias.bm" on
// Linux; empty when there is none. The caller must not have entered a group yet: childGroups()
// lists what lies under the current one.
QString sectionFor(const QSettings &settings, const QString &wanted)
{
    const QStringList groups = settings.childGroups();
    for (const QString &group : groups) {
        if (group.compare(wanted, Qt::CaseInsensitive) == 0)
            return group;
    }
    return {};
}

// A whole number of `section` within [minimum, maximum], or `fallback` when
// the key is absent. Anything else (blanks inside, a unit, a list) is an
// error naming the file, the key and the value: a number half read would
// silently change the tool's behaviour.
int integerValue(const QSettings &settings, const QString &section, const QString &key,
                 int fallback, int minimum, int maximum)
{
    // The key is looked up in the group the caller has entered with beginGroup(); `section` serves
    // the message alone. The fallback is returned without a range check, so a caller may pass one
    // outside the range to mean "not given".
    if (!settings.contains(key))
        return fallback;
    const QVariant raw = settings.value(key);
    // An unquoted comma makes QSettings read a list.
    const QString text = raw.typeId() == QMetaType::QStringList
                             ? raw.toStringList().join(QLatin1Char(','))
                             : raw.toString();
    // Ten digits are enough for INT_MAX (2147483647) and too few to overflow a qlonglong. A sign
    // or an empty value fails here; 9999999999 passes here and is then refused by the maximum.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,10}$"));
    bool valid = digits.match(text).hasMatch();
    const qlonglong number = valid ? text.toLongLong(&valid) : 0;
    if (!valid || number < minimum || number > maximum) {
        throw Error(QStringLiteral("Valeur illisible dans %1, section [%2], clé %3 : « %4 » "
                                   "(nombre entier de %5 à %6 attendu, chiffres seuls)")
                        .arg(clientFile(), section, key, text)
                        .arg(minimum)
                        .arg(maximum));
    }
    // No digit can be lost: the number lies between two int bounds.
    return int(number);
}

// The checks go from existence to readability to duplicates, so that each failure gets its own
// message before QSettings interprets anything.
QSettings openClientFile()
{
    const QString file = clientFile();
    if (!QFileInfo::exists(file)) {
        throw Error(
            QStringLiteral("Fichier de configuration du client introuvable : %1 ; écrivez-le "
                           "comme le montre la section « client.ini » du README, puis "
                           "vérifiez-le avec « cfp-admin check »")
                .arg(file));
    }
    // QSettings would read an unreadable file as an empty one.
    if (!QFileInfo(file).isReadable()) {
        throw Error(QStringLiteral("Fichier de configuration du client illisible : %1 ; donnez au "
                                   "compte qui lance le programme le droit de le lire (chmod "
                                   "644)")
                        .arg(file));
    }
    // QSettings merges a section or a key given twice without a word.
    inifile::refuseDuplicates(file);
    // Returned as a temporary, built directly in the caller's variable: a QSettings can be neither
    // copied nor moved, so a named local could not be returned.
    return QSettings(file, QSettings::IniFormat);
}
} // namespace

QString folder()
{
    if (!folderOverride().isEmpty())
        return folderOverride();
    // The generic location, because Qt's application one adds the running program's name, and
    // programs with different names would then look in different folders.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QLatin1String(kAppFolder));
}

void setFolder(const QString &path)
{
    // Made absolute at once, so a later change of working directory does not move it: "conf" given
    // in /srv stays /srv/conf. Empty is kept apart because QDir reads an empty path as the current
    // directory, which would replace the default instead of restoring it.
    folderOverride() = path.isEmpty() ? QString() : QDir(path).absolutePath();
}

QString clientFile()
{
    return QDir(folder()).filePath(QStringLiteral("client.ini"));
}

QString deploymentFile()
{
    return QDir(folder()).filePath(QStringLiteral("deployment.ini"));
}

AliasTarget resolveAlias(const QString &alias)
{
    QSettings settings = openClientFile();
    // The lookup ignores case: alias "bm" finds [Alias.BM], and that spelling is what later
    // messages show.
    const QString section = sectionFor(settings, QStringLiteral("alias.") + alias);
    if (section.isEmpty()) {
        throw Error(QStringLiteral("L'alias \"%1\" n'est pas défini dans %2 ; ajoutez-y sa section "
                                   "[alias.%1] (README, section « client.ini »)")
                        .arg(alias, clientFile()));
    }
    // From here keys are relative to the section, which integerValue() relies on.
    settings.beginGroup(section);
    AliasTarget target;
    target.section = section;
    // Case and outer blanks do not matter, so "SQLite" is accepted. An absent key gives an empty
    // name, which ends in the unknown engine error below.
    const QString engine = settings.value(QStringLiteral("engine")).toString().trimmed().toLower();
    if (engine == QLatin1String("sqlite")) {
        target.engine = sqldialect::Engine::Sqlite;
        const QString path = settings.value(QStringLiteral("path")).toString();
        if (path.isEmpty()) {
            throw Error(
                QStringLiteral("L'alias \"%1\" ne donne pas de fichier (clé path)").arg(alias));
        }
        // An absolute path comes through as it is. Whether the file exists is not checked here.
        target.path = QDir(folder()).absoluteFilePath(path);
        // The field's own initial value is the fallback, so the defaults are written once, in
        // AliasTarget. Unlike the PostgreSQL waits, 0 is accepted: SQLite then reports a busy
        // database without waiting.
        target.busyTimeoutMs = integerValue(settings, section, QStringLiteral("busy_timeout_ms"),
                                            target.busyTimeoutMs, 0, INT_MAX);
    } else if (engine == QLatin1String("postgresql")) {
        target.engine = sqldialect::Engine::Postgresql;
        target.service = settings.value(QStringLiteral("service")).toString();
        target.host = settings.value(QStringLiteral("host")).toString();
        // The fallback 0 lies outside the accepted range, so a port of 0 in the result means that
        // the file gives none.
        target.port = integerValue(settings, section, QStringLiteral("port"), 0, 1, 65535);
        target.database = settings.value(QStringLiteral("dbname")).toString();
        target.user = settings.value(QStringLiteral("user")).toString();
        // libpq counts its connect_timeout in whole seconds and takes 1 as 2;
        // none of them may be 0, which means no limit to the server.
        target.connectTimeoutS =
            integerValue(settings, section, QStringLiteral("connect_timeout_s"),
                         target.connectTimeoutS, 2, 3600);
        target.lockTimeoutMs = integerValue(settings, section, QStringLiteral("lock_timeout_ms"),
                                            target.lockTimeoutMs, 1, INT_MAX);
        target.statementTimeoutS =
            integerValue(settings, section, QStringLiteral("statement_timeout_s"),
                         target.statementTimeoutS, 1, 86400);
        // Either one is enough. The host, port and user may stay empty, since a libpq service can
        // supply them.
        if (target.service.isEmpty() && target.database.isEmpty()) {
            throw Error(QStringLiteral("L'alias \"%1\" ne donne ni service ni base (clés "
                                       "service ou dbname)")
                            .arg(alias));
        }
    } else {
        throw Error(QStringLiteral("L'alias \"%1\" a un moteur inconnu \"%2\" (sqlite ou "
                                   "postgresql attendu)")
                        .arg(alias, engine));
    }
    return target;
}

QString pathologyTemplate(const QString &kind)
{
    QSettings settings = openClientFile();
    const QString section = sectionFor(settings, QStringLiteral("pathology.") + kind);
    // The value needs quotes in the file: QSettings ends an unquoted one at its first semicolon,
    // so Driver=X;Server=Y would come back as Driver=X. An unquoted comma makes a list, whose
    // toString() is empty, and the check below refuses it.
    QString value = section.isEmpty()
                        ? QString()
                        : settings.value(section + QStringLiteral("/connection")).toString();
    if (value.isEmpty()) {
        throw Error(QStringLiteral("Aucune chaîne de connexion pour le serveur de pathologie "
                                   "\"%1\" dans %2 (section [pathology.%1], clé connection)")
                        .arg(kind, clientFile()));
    }
    return value;
}

PathologyWaits pathologyWaits(const QString &kind)
{
    QSettings settings = openClientFile();
    PathologyWaits waits;
    waits.section = sectionFor(settings, QStringLiteral("pathology.") + kind);
    if (waits.section.isEmpty()) {
        // A missing section is no error here, unlike in pathologyTemplate(): the defaults apply,
        // and the usual name is filled in so that messages can still say where to set them.
        waits.section = QStringLiteral("pathology.") + kind;
        return waits;
    }
    settings.beginGroup(waits.section);
    // The lower bound of 1 keeps out 0, which ODBC takes as no time limit.
    waits.loginTimeoutS = integerValue(settings, waits.section, QStringLiteral("login_timeout_s"),
                                       waits.loginTimeoutS, 1, 3600);
    waits.queryTimeoutS = integerValue(settings, waits.section, QStringLiteral("query_timeout_s"),
                                       waits.queryTimeoutS, 1, 86400);
    return waits;
}

QStringList soldItemKeyColumns()
{
    QSettings settings = openClientFile();
    const QString section = sectionFor(settings, QStringLiteral("svendus"));
    if (section.isEmpty())
        return {};
    // QSettings already splits a value at its commas.
    const QStringList given = settings.value(section + QStringLiteral("/key")).toStringList();
    QStringList columns;
    for (const QString &column : given) {
        // "ID, DATE" gives two names, while "ID,,DATE" is refused. An absent key gives an empty
        // list, but "key=" with nothing after it gives one empty name and is refused too.
        if (column.trimmed().isEmpty()) {
            throw Error(QStringLiteral("La clé key de la section [svendus] de %1 contient un nom "
                                       "de colonne vide")
                            .arg(clientFile()));
        }
        columns << column.trimmed();
    }
    return columns;
}

QString soldItemAmountColumn()
{
    QSettings settings = openClientFile();
    const QString section = sectionFor(settings, QStringLiteral("svendus"));
    const QString key = section + QStringLiteral("/amount_column");
    if (section.isEmpty() || !settings.contains(key))
        return {};
    // The name goes into an SQL text: a plain identifier only.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,62}$"));
    QString column = settings.value(key).toString().trimmed();
    // A list such as A,B without quotes has an empty toString() and fails here, as does a key with
    // no value. Only an absent key or section means that no column is named.
    if (!identifier.match(column).hasMatch()) {
        throw Error(QStringLiteral("La clé amount_column de la section [svendus] de %1 doit être "
                                   "un nom de colonne (lettres sans accent, chiffres et « _ ») : "
                                   "« %2 » ne l'est pas")
                        .arg(clientFile(), column));
    }
    return column;
}

} // namespace clientconfig
