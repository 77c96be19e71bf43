/*
 * Turns a connection string template and a set of values into the string given to the ODBC driver.
 * sqlServerValues() or oracleValues() prepares the values, then build() splits the template with
 * attributesOf(), looks each placeholder up through placeholderValue() and writes its value
 * through quoted(). checkTemplate() uses the same split to judge a template without any values,
 * and secretsOf() uses the same quoting, so that it lists the password in the form build() writes.
 * Errors leave as exceptions.
 */
#include "data/patho/odbc_connection_string.h"

#include "data/common/error.h"
#include "data/config/secret_memory.h"

#include <QScopeGuard>

namespace odbcconnection {

namespace {
const QString kTemplateError =
    QStringLiteral("Modèle de chaîne de connexion de pathologie invalide : %1");

bool needsBraces(const QString &value)
{
    // front() and back() need at least one character, so the empty value leaves first, without
    // braces.
    if (value.isEmpty())
        return false;
    if (value.front().isSpace() || value.back().isSpace())
        return true;
    for (const QChar c : value) {
        if (c == QLatin1Char(';') || c == QLatin1Char('{') || c == QLatin1Char('}') ||
            c == QLatin1Char('='))
            return true;
    }
    return false;
}

// The template's attributes, split at ';' outside braces ("}}" inside
// braces is a '}'), kept with their text so that the result differs from
// the template only where a placeholder stood.
QStringList attributesOf(const QString &text)
{
    QStringList parts;
    QString current;
    bool inBraces = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inBraces) {
            if (c == QLatin1Char('}')) {
                // Both characters of the pair are copied and skipped together, so the first does
                // not close the value: {a}};b} stays one attribute.
                if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('}')) {
                    current += QStringLiteral("}}");
                    ++i;
                    continue;
                }
                inBraces = false;
            }
            current += c;
        } else if (c == QLatin1Char(';')) {
            parts << current;
            current.clear();
        } else {
            if (c == QLatin1Char('{'))
                inBraces = true;
            current += c;
        }
    }
    if (inBraces)
        throw Error(kTemplateError.arg(QStringLiteral("accolade non fermée")));
    // The last part is added even when empty, which keeps a final ';' through the join in build():
    // "A=1;" splits into "A=1" and "".
    parts << current;
    return parts;
}

// The result points into `values` and lives no longer than it. Names must already be in lower
// case; an unknown or empty one gives null.
const QString *placeholderValue(const QString &name, const Values &values)
{
    if (name == QLatin1String("server"))
        return &values.server;
    if (name == QLatin1String("database"))
        return &values.database;
    if (name == QLatin1String("remote"))
        return &values.remote;
    if (name == QLatin1String("user"))
        return &values.user;
    if (name == QLatin1String("password"))
        return &values.password;
    return nullptr;
}

} // namespace

Values sqlServerValues(const QString &remoteDatabase, const QString &user, const QString &password)
{
    Values values;
    values.remote = remoteDatabase;
    values.user = user;
    values.password = password;
    // "host\inst:base" gives server "host\inst" and database "base"; a second ':' would stay in
    // the database part.
    const qsizetype colon = remoteDatabase.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        values.server = remoteDatabase;
    } else {
        values.server = remoteDatabase.left(colon);
        values.database = remoteDatabase.mid(colon + 1);
    }
    return values;
}

Values oracleValues(const QString &remoteDatabase, const QString &user, const QString &password)
{
    Values values;
    values.remote = remoteDatabase;
    values.server = remoteDatabase;
    values.user = user;
    values.password = password;
    return values;
}

QString quoted(const QString &value)
{
    if (!needsBraces(value))
        return value;
    QString escaped = value;
    // Doubling comes before the outer braces are added, or the closing one would be doubled too:
    // a}b becomes {a}}b}.
    escaped.replace(QLatin1Char('}'), QStringLiteral("}}"));
    QString result = QLatin1Char('{') + escaped + QLatin1Char('}');
    // The value may be a password.
    secretmemory::wipe(escaped);
    return result;
}

QString build(const QString &templateText, const Values &values)
{
    if (!templateText.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive) &&
        !templateText.contains(QLatin1String("SERVER="), Qt::CaseInsensitive)) {
        throw Error(kTemplateError.arg(QStringLiteral("il doit nommer le pilote (Driver=...)")));
    }
    // The filled attributes hold the password: wiped once joined (or on error).
    QStringList out;
    // Declared after `out`, so it runs while the list still exists, on return as well as on a
    // throw.
    const auto wiped = qScopeGuard([&] {
        for (QString &attribute : out)
            secretmemory::wipe(attribute);
    });
    for (const QString &attribute : attributesOf(templateText)) {
        const qsizetype equals = attribute.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? attribute : attribute.left(equals);
        // An attribute without '=' is all key with an empty value. Unless it holds "${", it is
        // copied unchanged below, as is the empty one after a final ';'.
        const QString value = equals < 0 ? QString() : attribute.mid(equals + 1);
        if (key.contains(QLatin1String("${"))) {
            throw Error(kTemplateError.arg(
                QStringLiteral("un paramètre ${...} ne peut tenir lieu de nom d'attribut")));
        }
        if (!value.contains(QLatin1String("${"))) {
            out << attribute;
            continue;
        }
        // "${User}" has 7 characters: mid(2, 4) takes "User", then "user". "${server}:${database}"
        // passes the two end tests as well but gives "server}:${database", which matches no name,
        // and so is refused. Other text around a placeholder gives an empty name, refused too.
        const QString name =
            value.startsWith(QLatin1String("${")) && value.endsWith(QLatin1Char('}'))
                ? value.mid(2, value.size() - 3).toLower()
                : QString();
        const QString *filled = placeholderValue(name, values);
        if (!filled) {
            throw Error(kTemplateError.arg(
                QStringLiteral("la valeur de l'attribut « %1 » doit être un seul paramètre parmi "
                               "${server}, ${database}, ${remote}, ${user}, ${password}")
                    .arg(key.trimmed())));
        }
        if (filled->contains(QChar(0))) {
            throw Error(QStringLiteral("La valeur de l'attribut « %1 » de la connexion de "
                                       "pathologie contient un caractère nul")
                            .arg(key.trimmed()));
        }
        // Braces protect only from drivers that read them: the SQLite one
        // splits at every ';', so a value holding one would add an attribute
        // or swallow the next.
        if (filled->contains(QLatin1Char(';'))) {
            throw Error(QStringLiteral("La valeur de l'attribut « %1 » de la connexion de "
                                       "pathologie contient « ; », que certains pilotes ODBC "
                                       "liraient comme la fin de l'attribut")
                            .arg(key.trimmed()));
        }
        out << key + QLatin1Char('=') + quoted(*filled);
    }
    return out.join(QLatin1Char(';'));
}

void checkTemplate(const QString &templateText)
{
    bool namesDriver = false;
    bool takesDesignation = false;
    for (const QString &attribute : attributesOf(templateText)) {
        const QString key = attribute.section(QLatin1Char('='), 0, 0).trimmed();
        // section() from field 1 to the end keeps any later '=' in the value, so only a value that
        // is one whole placeholder matches below.
        const QString value = attribute.section(QLatin1Char('='), 1).trimmed().toLower();
        if (key.compare(QLatin1String("Driver"), Qt::CaseInsensitive) == 0 ||
            key.compare(QLatin1String("DSN"), Qt::CaseInsensitive) == 0)
            namesDriver = true;
        if (value == QLatin1String("${server}") || value == QLatin1String("${database}") ||
            value == QLatin1String("${remote}"))
            takesDesignation = true;
    }
    QStringList missing;
    if (!namesDriver)
        missing << QStringLiteral("il ne nomme pas son pilote (Driver=…)");
    if (!takesDesignation) {
        missing << QStringLiteral("il ne reprend pas la désignation du serveur et de la base "
                                  "(${server}, ${database} ou ${remote})");
    }
    if (!missing.isEmpty()) {
        throw Error(kTemplateError.arg(missing.join(QStringLiteral(" et "))) +
                    QStringLiteral(" ; écrit sans guillemets dans client.ini, il est coupé au "
                                   "premier « ; »"));
    }
}

QStringList secretsOf(const Values &values)
{
    // Without a password there is nothing to look for; an empty entry would match at every
    // position of a text.
    if (values.password.isEmpty())
        return {};
    QStringList secrets{values.password};
    // The quoted form goes first because it can contain the plain one: for the password a=b,
    // stripping a=b first would leave the braces of {a=b} behind.
    const QString inBraces = quoted(values.password);
    if (inBraces != values.password)
        secrets.prepend(inBraces);
    return secrets;
}

} // namespace odbcconnection
