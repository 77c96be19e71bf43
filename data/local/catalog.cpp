#include "data/local/catalog.h"

#include "data/common/error.h"
#include "data/local/ads_connection.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace catalog {

namespace {

constexpr auto kSqliteColumns =
    R"(SELECT name, "notnull", pk FROM pragma_table_info(?) ORDER BY cid)";

constexpr auto kSqliteIndexes = R"(SELECT name FROM pragma_index_list(?)
WHERE "unique" = 1 AND partial = 0 AND origin <> 'pk'
ORDER BY name)";

// Expression parts of an index have no name.
constexpr auto kSqliteIndexColumns = R"(SELECT name FROM pragma_index_info(?) ORDER BY seqno)";

// The table as an unquoted name in the statements resolves, search path
// included.
constexpr auto kPgColumns = R"(SELECT attname, attnotnull, false
FROM pg_attribute
WHERE attrelid = to_regclass(?::text) AND attnum > 0 AND NOT attisdropped
ORDER BY attnum)";

// Key parts only (not INCLUDE columns); an expression part has attnum 0 and
// joins no column, which the count against indnkeyatts shows.
constexpr auto kPgIndexes = R"(SELECT i.indexrelid::regclass::text, i.indisprimary, i.indnkeyatts,
       a.attname, a.attnotnull
FROM pg_index i
CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord)
LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum
WHERE i.indrelid = to_regclass(?::text) AND i.indisunique AND i.indimmediate
  AND i.indpred IS NULL AND k.ord <= i.indnkeyatts
ORDER BY i.indisprimary DESC, 1, k.ord)";

QList<QVariantList> rows(TAdsConnection &connection, const char *sql, const QString &value)
{
    QSqlQuery query(connection.database());
    query.setForwardOnly(true);
    const QString context = QStringLiteral("Lecture du catalogue de la base \"%1\" impossible")
                                .arg(connection.AliasName);
    if (!query.prepare(QString::fromUtf8(sql)))
        throw Error(TAdsConnection::describe(context, query.lastError()));
    query.addBindValue(value);
    if (!query.exec())
        throw Error(TAdsConnection::describe(context, query.lastError()));
    QList<QVariantList> result;
    const TAdsConnection::Fetched fetched = TAdsConnection::fetchAll(query, context);
    for (const QVector<QVariant> &row : fetched.rows)
        result.append(QVariantList(row.cbegin(), row.cend()));
    return result;
}

Key sqliteKey(TAdsConnection &connection, const QString &table)
{
    const QList<QVariantList> all = rows(connection, kSqliteColumns, table);
    QList<QPair<int, QString>> primary;
    QStringList notNull;
    for (const QVariantList &row : all) {
        if (row[2].toInt() > 0)
            primary.append({row[2].toInt(), row[0].toString()});
        if (row[1].toInt() != 0)
            notNull << row[0].toString();
    }
    if (!primary.isEmpty()) {
        std::sort(primary.begin(), primary.end());
        Key key{{}, QStringLiteral("clé primaire")};
        for (const auto &part : std::as_const(primary))
            key.columns << part.second;
        return key;
    }
    for (const QVariantList &index : rows(connection, kSqliteIndexes, table)) {
        const QString name = index[0].toString();
        QStringList parts;
        bool usable = true;
        for (const QVariantList &part : rows(connection, kSqliteIndexColumns, name)) {
            const QString column = part[0].toString();
            usable = usable && !part[0].isNull() && notNull.contains(column, Qt::CaseInsensitive);
            parts << column;
        }
        if (usable && !parts.isEmpty())
            return {parts, QStringLiteral("index unique %1").arg(name)};
    }
    return {};
}

Key pgKey(TAdsConnection &connection, const QString &table)
{
    const QList<QVariantList> all = rows(connection, kPgIndexes, table);
    for (qsizetype first = 0; first < all.size();) {
        const QString name = all[first][0].toString();
        qsizetype end = first;
        QStringList parts;
        bool usable = true;
        while (end < all.size() && all[end][0].toString() == name) {
            usable = usable && !all[end][3].isNull() && all[end][4].toBool();
            parts << all[end][3].toString();
            ++end;
        }
        usable = usable && parts.size() == all[first][2].toInt();
        if (usable) {
            return {parts, all[first][1].toBool() ? QStringLiteral("clé primaire")
                                                  : QStringLiteral("index unique %1").arg(name)};
        }
        first = end;
    }
    return {};
}

} // namespace

QList<Column> columns(TAdsConnection &connection, const QString &table)
{
    connection.connect();
    const bool sqlite = connection.engine() == sqldialect::Engine::Sqlite;
    QList<Column> result;
    for (const QVariantList &row : rows(connection, sqlite ? kSqliteColumns : kPgColumns, table))
        result.append({row[0].toString(), row[1].toBool()});
    return result;
}

Key key(TAdsConnection &connection, const QString &table)
{
    connection.connect();
    return connection.engine() == sqldialect::Engine::Sqlite ? sqliteKey(connection, table)
                                                             : pgKey(connection, table);
}

} // namespace catalog
