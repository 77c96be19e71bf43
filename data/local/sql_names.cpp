/*
 * Checks table and field names against one identifier pattern before callers put them into SQL
 * text, and throws Error on a mismatch.
 */
#include "data/local/sql_names.h"

#include "data/common/error.h"

#include <QRegularExpression>

namespace sqlnames {

namespace {

// An empty name fails, since the first character is required.
bool isIdentifier(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return pattern.match(name).hasMatch();
}

} // namespace

QString table(const QString &tableName)
{
    QString name = tableName.trimmed();
    if (name.endsWith(QLatin1String(".adt"), Qt::CaseInsensitive))
        name.chop(4);
    // '#' is not an identifier character, so the rest is checked alone and the whole name quoted;
    // "#" by itself is refused.
    if (name.startsWith(QLatin1Char('#'))) {
        if (!isIdentifier(name.mid(1)))
            throw Error(QStringLiteral("Nom de table invalide : \"%1\"").arg(tableName));
        return QLatin1Char('"') + name + QLatin1Char('"');
    }
    if (!isIdentifier(name))
        throw Error(QStringLiteral("Nom de table invalide : \"%1\"").arg(tableName));
    return name;
}

QString field(const QString &fieldName)
{
    QString trimmed = fieldName.trimmed();
    if (!isIdentifier(trimmed))
        throw Error(QStringLiteral("Nom de champ invalide : \"%1\"").arg(fieldName));
    return trimmed;
}

} // namespace sqlnames
