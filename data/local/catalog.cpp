/*
 * Reads column and unique-key descriptions from the catalog of SQLite or PostgreSQL and gives both
 * engines' answers the same shape. Each query takes one bound name and passes through rows(),
 * which hides how the engine is called and returns plain lists of values. The key readers turn
 * those lists into UniqueKey entries, the primary key first and then the indexes by name. key()
 * depends on that order to pick one, while uniqueKeys() returns them all. Nothing is cached, so
 * each call queries the catalog again.
 */
#include "data/local/catalog.h"

#include "data/common/error.h"
#include "data/local/ads_connection.h"

#include <algorithm>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace catalog {

namespace {

// The type is selected twice so that positions 3 and 4 hold the type and the cast type, as in the
// PostgreSQL query. The pk value is 0 outside the primary key, otherwise the column's 1-based
// place in it.
constexpr auto kSqliteColumns =
    R"(SELECT name, "notnull", pk, type, type FROM pragma_table_info(?) ORDER BY cid)";

// The primary key's own index is left out because the key is built from the pk values of the
// column query. A partial index is left out because it proves uniqueness only for the rows its
// predicate covers.
constexpr auto kSqliteIndexes = R"(SELECT name FROM pragma_index_list(?)
WHERE "unique" = 1 AND partial = 0 AND origin <> 'pk'
ORDER BY name)";

// Expression parts of an index have no name.
constexpr auto kSqliteIndexColumns = R"(SELECT name FROM pragma_index_info(?) ORDER BY seqno)";

// The table as an unquoted name in the statements resolves, search path
// included.
// A modifier of -1, not NULL, names char(n) "bpchar" rather than
// "character", which a CAST would read as char(1).
constexpr auto kPgColumns = R"(SELECT attname, attnotnull, false, format_type(atttypid, atttypmod),
       format_type(atttypid, -1)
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
    TAdsConnection::Fetched fetched;
    if (connection.engine() == sqldialect::Engine::Postgresql) {
        // libpq's unnamed statement: no name left in a pooled server session.
        sqldialect::Statement statement;
        statement.text = QString::fromUtf8(sql);
        // Only the first "?" is recorded, so a PostgreSQL query given to this function must
        // contain exactly one and no other question mark.
        statement.markers = {statement.text.indexOf(QLatin1Char('?'))};
        statement.parameters = {QStringLiteral("value")};
        try {
            connection.execWaiting(statement, {value}, &fetched);
        } catch (const Error &error) {
            // The engine's message is kept after the context, so both branches report failures as
            // an Error that names the alias.
            throw Error(context + QStringLiteral(" : ") + error.message());
        }
    } else {
        if (!query.prepare(QString::fromUtf8(sql)))
            throw Error(TAdsConnection::describe(context, query.lastError()));
        query.addBindValue(value);
        if (!query.exec())
            throw Error(TAdsConnection::describe(context, query.lastError()));
        fetched = TAdsConnection::fetchAll(query, context);
    }
    QList<QVariantList> result;
    for (qsizetype r = 0; r < fetched.rows.size(); ++r) {
        QVariantList row;
        for (int c = 0; c < fetched.rows.columnCount(); ++c)
            row << fetched.rows.value(r, c);
        result.append(row);
    }
    return result;
}

// A unique key, and whether the catalog holds every one of its columns NOT NULL.
struct UniqueKey {
    Key key;
    // False for an index with at least one nullable column: several rows may then hold NULL there
    // without breaking uniqueness.
    bool notNull = false;
    // Makes key() accept the entry whatever notNull says.
    bool primary = false;
};

QList<UniqueKey> sqliteKeys(TAdsConnection &connection, const QString &table)
{
    const QList<QVariantList> all = rows(connection, kSqliteColumns, table);
    // Pairs of place in the key and column name, because the rows arrive in table order, which may
    // differ from key order.
    QList<QPair<int, QString>> primary;
    QStringList notNull;
    for (const QVariantList &row : all) {
        if (row[2].toInt() > 0)
            primary.append({row[2].toInt(), row[0].toString()});
        if (row[1].toInt() != 0)
            notNull << row[0].toString();
    }
    const auto allNotNull = [&](const QStringList &parts) {
        return std::all_of(parts.cbegin(), parts.cend(), [&](const QString &column) {
            // Case is ignored so that a column spelled differently in the key and in the table is
            // still recognised.
            return notNull.contains(column, Qt::CaseInsensitive);
        });
    };
    QList<UniqueKey> result;
    if (!primary.isEmpty()) {
        // Sorting the pairs restores the key order: PRIMARY KEY (b, a) on a table (a, b) is read
        // as (2, a), (1, b) and becomes b, a.
        std::sort(primary.begin(), primary.end());
        Key key{{}, QStringLiteral("clé primaire")};
        for (const auto &part : std::as_const(primary))
            key.columns << part.second;
        result.append({key, allNotNull(key.columns), true});
    }
    for (const QVariantList &index : rows(connection, kSqliteIndexes, table)) {
        const QString name = index[0].toString();
        QStringList parts;
        bool plain = true;
        for (const QVariantList &part : rows(connection, kSqliteIndexColumns, name)) {
            // One expression part rules out the whole index. Keeping only the named parts would be
            // false: a unique index on (a, lower(b)) does not make a unique alone.
            plain = plain && !part[0].isNull();
            parts << part[0].toString();
        }
        if (plain && !parts.isEmpty())
            result.append(
                {{parts, QStringLiteral("index unique %1").arg(name)}, allNotNull(parts), false});
    }
    return result;
}

// The query returns one row per key part, and its sort keeps the parts of an index together and in
// order. Its indimmediate condition leaves out deferrable constraints, whose check can wait until
// the commit, so duplicates may exist inside a transaction.
QList<UniqueKey> pgKeys(TAdsConnection &connection, const QString &table)
{
    const QList<QVariantList> all = rows(connection, kPgIndexes, table);
    QList<UniqueKey> result;
    for (qsizetype first = 0; first < all.size();) {
        const QString name = all[first][0].toString();
        qsizetype end = first;
        QStringList parts;
        bool plain = true;
        bool notNull = true;
        // Collects the run of rows with the same index name. For pk(a), pk(b), u(c), the first
        // pass covers rows 0 and 1 and gives a, b; the second starts at 2 and gives c. The run
        // holds at least its first row, so the outer loop always advances.
        while (end < all.size() && all[end][0].toString() == name) {
            plain = plain && !all[end][3].isNull();
            notNull = notNull && all[end][4].toBool();
            parts << all[end][3].toString();
            ++end;
        }
        // Every key part must have been found as a named column; otherwise the index is skipped,
        // since a shorter column list would claim too much.
        if (plain && parts.size() == all[first][2].toInt()) {
            const bool primary = all[first][1].toBool();
            result.append({{parts, primary ? QStringLiteral("clé primaire")
                                           : QStringLiteral("index unique %1").arg(name)},
                           notNull,
                           primary});
        }
        first = end;
    }
    return result;
}

QList<UniqueKey> keysOf(TAdsConnection &connection, const QString &table)
{
    connection.connect();
    // Both readers return an empty list for a table without a usable key.
    return connection.engine() == sqldialect::Engine::Sqlite ? sqliteKeys(connection, table)
                                                             : pgKeys(connection, table);
}

} // namespace

QList<Column> columns(TAdsConnection &connection, const QString &table)
{
    connection.connect();
    const bool sqlite = connection.engine() == sqldialect::Engine::Sqlite;
    QList<Column> result;
    // Position 2, the primary key place, is not used here; PostgreSQL's query fills it with a
    // constant false.
    for (const QVariantList &row : rows(connection, sqlite ? kSqliteColumns : kPgColumns, table))
        result.append({row[0].toString(), row[1].toBool(), row[3].toString(), row[4].toString()});
    return result;
}

Key key(TAdsConnection &connection, const QString &table)
{
    // The primary key even where SQLite lets its columns hold NULL (an
    // INTEGER PRIMARY KEY, the rowid, never does); the readers of the key
    // look for NULLs themselves.
    for (const UniqueKey &unique : keysOf(connection, table)) {
        // With no primary key, a nullable index "a" is passed over and a NOT NULL index "b" is
        // returned. If none qualifies, the result has no columns, which callers must test before
        // using it.
        if (unique.primary || unique.notNull)
            return unique.key;
    }
    return {};
}

QList<Key> uniqueKeys(TAdsConnection &connection, const QString &table)
{
    QList<Key> result;
    // Nullable indexes are included without any mark, so a caller must not take a row with NULL in
    // such a key as unique.
    for (const UniqueKey &unique : keysOf(connection, table))
        result.append(unique.key);
    return result;
}

bool enforcesDeclaredLength(const TAdsConnection &connection)
{
    // Depends only on the engine, so it neither connects nor queries.
    return connection.engine() == sqldialect::Engine::Postgresql;
}

} // namespace catalog
