#pragma once

#include "data/common/sql_dialect.h"

#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVector>

// The parameter values of a query, for both query kinds: set by name
// without regard to case, read back in the order a statement binds them.
class QueryParams {
public:
    // Throws Error when none of the statements declares the name.
    void set(const QVector<sqldialect::Statement> &statements, const QString &name,
             const QVariant &value);
    // One value per marker of the statement. Throws Error for a parameter
    // that has no value: never a silent NULL.
    QVariantList valuesFor(const sqldialect::Statement &statement) const;
    void clear() { m_values.clear(); }

private:
    QMap<QString, QVariant> m_values; // by lower-case name
};
