/*
 * Decides which columns name one SVendus row, and checks against the data that they do.
 * soldItemKey prefers the key in the catalog and otherwise takes the configured names; it checks
 * that these exist but not that they are unique. requireOneRowPerKey does that second part, from
 * the cheapest proof to the dearest: nulls in nullable columns, then a unique key in the catalog,
 * then a grouping of the whole table. Both report a refusal by throwing Error.
 */
#include "correction/sold_item_key.h"

#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/catalog.h"

#include <QSqlDriver>

namespace {

const QString kTable = QStringLiteral("SVendus");

// Compares two column lists without regard to order or case: "A, b" equals "B, a". The lists are
// taken by value, so lowering and sorting them leaves the caller's key order alone. Repeats count,
// so "A, A" differs from "A".
bool sameColumns(QStringList a, QStringList b)
{
    for (QString &column : a)
        column = column.toLower();
    for (QString &column : b)
        column = column.toLower();
    a.sort();
    b.sort();
    return a == b;
}

bool containsColumn(const QStringList &columns, const QString &name)
{
    return columns.contains(name, Qt::CaseInsensitive);
}

// Writes a null as NULL, so that a message tells it apart from an empty string.
QString shown(const QVariant &value)
{
    return value.isNull() ? QStringLiteral("NULL") : value.toString();
}

// "(colonne NoVente)", "(colonnes A, B)".
QString columnsText(const QStringList &columns)
{
    return QStringLiteral("(%1 %2)").arg(columns.size() == 1 ? QStringLiteral("colonne")
                                                             : QStringLiteral("colonnes"),
                                         columns.join(QStringLiteral(", ")));
}

} // namespace

QString SoldItemKey::text() const
{
    return columns.join(QStringLiteral(", ")) + QStringLiteral(" (") + origin + QLatin1Char(')');
}

SoldItemKey soldItemKey(TAdsConnection &departement)
{
    const QList<catalog::Column> columns = catalog::columns(departement, kTable);
    // An empty column list is taken to mean that the table does not exist.
    if (columns.isEmpty())
        throw Error(QStringLiteral("La table SVendus n'existe pas dans la base de l'alias « BM »"));
    const catalog::Key engineKey = catalog::key(departement, kTable);
    const QStringList named = clientconfig::soldItemKeyColumns();

    SoldItemKey key;
    if (!engineKey.columns.isEmpty()) {
        // When the catalog has a key, configured names serve only as a cross-check. A different
        // set stops the run instead of one silently winning over the other.
        if (!named.isEmpty() && !sameColumns(named, engineKey.columns)) {
            throw Error(QStringLiteral("La clé de SVendus nommée dans %1 (%2) diffère de celle que "
                                       "montre la base (%3, %4) : retirez la section [svendus] "
                                       "ou nommez-y les mêmes colonnes")
                            .arg(clientconfig::clientFile(), named.join(QStringLiteral(", ")),
                                 engineKey.columns.join(QStringLiteral(", ")), engineKey.origin));
        }
        // The catalog's spelling and column order are kept even when the configuration lists the
        // same columns differently.
        key = {engineKey.columns, engineKey.origin};
    } else if (!named.isEmpty()) {
        key.origin = QStringLiteral("nommée dans client.ini");
        for (const QString &name : named) {
            // The configured name is matched in any case, but the table's own spelling is what
            // gets stored.
            const auto found = std::find_if(columns.cbegin(), columns.cend(), [&](const auto &c) {
                return c.name.compare(name, Qt::CaseInsensitive) == 0;
            });
            if (found == columns.cend()) {
                throw Error(QStringLiteral("La colonne %1, nommée comme clé de SVendus dans %2 "
                                           "(section [svendus]), n'existe pas dans la table")
                                .arg(name, clientconfig::clientFile()));
            }
            // This exact comparison also catches repeats that differ in case: "NoVente" and
            // "novente" have both become the table's spelling by now.
            if (key.columns.contains(found->name))
                throw Error(QStringLiteral("La colonne %1 est nommée deux fois comme clé de "
                                           "SVendus dans %2")
                                .arg(name, clientconfig::clientFile()));
            key.columns << found->name;
        }
    } else {
        throw Error(QStringLiteral("La table SVendus n'a ni clé primaire ni index unique sur des "
                                   "colonnes NOT NULL qui nomme une ligne : ajoutez-en un, ou "
                                   "nommez ses colonnes clés dans %1 (section [svendus], "
                                   "key=COLONNE1,COLONNE2)")
                        .arg(clientconfig::clientFile()));
    }
    // Applies to both sources: a catalog key of five columns is refused just like five configured
    // names.
    if (key.columns.size() > kMaxSoldItemKeyColumns) {
        throw Error(QStringLiteral("La clé de SVendus (%1) a plus de %2 colonnes : le journal ne "
                                   "peut pas l'enregistrer")
                        .arg(key.columns.join(QStringLiteral(", ")))
                        .arg(kMaxSoldItemKeyColumns));
    }
    return key;
}

// Returns quietly when the key is proved. Pass the names as soldItemKey returns them, in the
// table's spelling, because the grouping query quotes them as given.
void requireOneRowPerKey(TAdsConnection &departement, const QStringList &key)
{
    const QList<catalog::Column> columns = catalog::columns(departement, kTable);
    // Quoting by the driver keeps mixed-case names intact; PostgreSQL would fold them to lower
    // case otherwise.
    const auto quoted = [&](const QString &column) {
        return departement.database().driver()->escapeIdentifier(column, QSqlDriver::FieldName);
    };
    // Ending shared by the NULL and duplicate refusals. Its own %1 is filled here, before the text
    // goes into their messages.
    const QString nameOthers =
        QStringLiteral("nommez dans %1 (section [svendus], key=COLONNE1,COLONNE2) des colonnes "
                       "NOT NULL qui nomment chacune une seule ligne")
            .arg(clientconfig::clientFile());

    // Only nullable columns need a test. For a key (A, B) where A is NOT NULL, the condition is
    // just B IS NULL, and with no nullable column the query is skipped.
    QStringList nullTests;
    for (const QString &name : key) {
        const auto found = std::find_if(columns.cbegin(), columns.cend(), [&](const auto &c) {
            return c.name.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (found == columns.cend())
            throw Error(QStringLiteral("La colonne %1, clé de SVendus, n'existe pas dans la table")
                            .arg(name));
        if (!found->notNull)
            nullTests << quoted(found->name) + QStringLiteral(" IS NULL");
    }
    // This must come before the unique key shortcut: a unique index normally accepts several rows
    // with NULL in its columns, so the index alone would not prove that each row can be named.
    if (!nullTests.isEmpty()) {
        TAdsQuery withNull(departement);
        // One row is enough, since it only serves as the example in the message.
        withNull.setSQL(QStringLiteral("SELECT Requisition, periodeIntegre FROM SVendus WHERE %1 "
                                       "LIMIT 1")
                            .arg(nullTests.join(QStringLiteral(" OR "))));
        withNull.open();
        withNull.first();
        if (withNull.recordCount() > 0) {
            throw Error(
                QStringLiteral("La clé de SVendus %1 contient une valeur NULL (ligne de "
                               "Requisition %2, periodeIntegre %3) : le journal ne peut "
                               "pas nommer une telle ligne ; renseignez sa clé, ou %4")
                    .arg(columnsText(key), shown(withNull.value(QStringLiteral("Requisition"))),
                         shown(withNull.value(QStringLiteral("periodeIntegre"))), nameOthers));
        }
    }

    // A unique key within these columns proves it without reading SVendus.
    for (const catalog::Key &unique : catalog::uniqueKeys(departement, kTable)) {
        // The unique key must lie within the given columns, not the other way round. A unique
        // index on A proves (A, B), as adding a column cannot create duplicates; an index on (A,
        // C) proves nothing about (A, B).
        if (std::all_of(unique.columns.cbegin(), unique.columns.cend(),
                        [&](const QString &column) { return containsColumn(key, column); }))
            return;
    }
    QStringList values;
    QStringList groups;
    for (qsizetype i = 0; i < key.size(); ++i) {
        // The aliases k1, k2 and so on let the example be read back by position, whatever the
        // columns are called. The cast affects only the displayed value; grouping uses the columns
        // themselves, so the engine's own equality decides what a duplicate is.
        values << QStringLiteral("CAST(%1 AS text) AS k%2").arg(quoted(key[i])).arg(i + 1);
        groups << quoted(key[i]);
    }
    TAdsQuery twice(departement);
    // Any group returned is a counterexample. Three rows with the key value 12 give k1 = 12 and n
    // = 3, and the message says that 12 comes back 3 times.
    twice.setSQL(QStringLiteral("SELECT %1, count(*) AS n FROM SVendus GROUP BY %2 HAVING "
                                "count(*) > 1 LIMIT 1")
                     .arg(values.join(QStringLiteral(", ")), groups.join(QStringLiteral(", "))));
    twice.open();
    twice.first();
    if (twice.recordCount() > 0) {
        QStringList value;
        for (qsizetype i = 0; i < key.size(); ++i)
            value << shown(twice.value(QStringLiteral("k%1").arg(i + 1)));
        throw Error(QStringLiteral("La clé de SVendus %1 n'est pas unique : la valeur %2 revient "
                                   "%3 fois, et le journal ne saurait pas laquelle de ces lignes "
                                   "une opération a modifiée ; %4 (un index unique sur elles "
                                   "évite aussi de relire SVendus à chaque opération)")
                        .arg(columnsText(key),
                             key.size() == 1
                                 ? value.first()
                                 : QStringLiteral("(%1)").arg(value.join(QStringLiteral(", "))))
                        .arg(twice.value(QStringLiteral("n")).toLongLong())
                        .arg(nameOthers));
    }
}
