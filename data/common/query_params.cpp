/*
 * Names are checked when a value is set and again when a statement is bound, so a misspelt name
 * fails in set() and a forgotten one in valuesFor().
 */
#include "data/common/query_params.h"

#include "data/common/error.h"

void QueryParams::set(const QVector<sqldialect::Statement> &statements, const QString &name,
                      const QVariant &value)
{
    if (!sqldialect::declares(statements, name))
        throw Error(QStringLiteral("Paramètre inconnu dans la requête : %1").arg(name));
    m_values.insert(name.toLower(), value);
}

QVariantList QueryParams::valuesFor(const sqldialect::Statement &statement) const
{
    QVariantList values;
    values.reserve(statement.parameters.size());
    // A name used twice is looked up twice: for `:a, :b, :A` the first and third values are the
    // same.
    for (const QString &name : statement.parameters) {
        const auto found = m_values.constFind(name.toLower());
        if (found == m_values.constEnd())
            throw Error(QStringLiteral("Le paramètre :%1 n'a pas de valeur").arg(name));
        values.append(*found);
    }
    return values;
}
