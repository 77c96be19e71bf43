#include "correction/journal/schema_check.h"

#include "correction/journal.h"
#include "correction/journal/rows.h"
#include "correction/sold_item_key.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/catalog.h"
#include "data/schema/journal_schema.h"

#include <algorithm>
#include <QHash>
#include <QPair>
#include <QRegularExpression>

// The journal found and checked: its tables and columns for the schema it
// declares (or the one its columns show), its key against SVendus, and
// what a run needs before it writes (requireUsable).
namespace journal {

namespace {

constexpr auto kReadVersion = "SELECT %1 FROM CfpJournal";

// The columns of each table that a journal of schema `schemaVersion` has.
QList<QPair<QString, QStringList>> expectedColumns(int schemaVersion)
{
    QList<QPair<QString, QStringList>> tables;
    for (const journalschema::Table table : journalschema::tables(schemaVersion))
        tables.append(
            {journalschema::tableName(table), journalschema::columnNames(table, schemaVersion)});
    return tables;
}

QString noJournalAnswer()
{
    return QStringLiteral("ni ligne ni journal n'ont été modifiés");
}

// PostgreSQL enforces a varchar's length: a journal of an earlier version
// (schema 1 with varchar(10) for Requisition) must take what SVendus may
// hold, or a run would fail on a longer value. SQLite keeps any text.
void requireRoom(TAdsConnection &departement, const Journal &journal)
{
    if (!catalog::enforcesDeclaredLength(departement))
        return;
    const QList<catalog::Column> items = catalog::columns(departement, kItemTable);
    const QList<catalog::Column> svendus = catalog::columns(departement, QStringLiteral("SVendus"));
    QList<QPair<QString, QString>> sources; // item column, SVendus column
    for (qsizetype i = 0; i < journal.keyColumns.size(); ++i)
        sources.append({QStringLiteral("Key%1").arg(i + 1), journal.keyColumns[i]});
    sources.append({QStringLiteral("Requisition"), QStringLiteral("Requisition")});
    sources.append({QStringLiteral("periodeIntegre"), QStringLiteral("periodeIntegre")});
    QStringList narrow;
    for (const auto &[itemName, sourceName] : std::as_const(sources)) {
        const catalog::Column *item = columnNamed(items, itemName);
        const catalog::Column *source = columnNamed(svendus, sourceName);
        if (!item || !source)
            continue; // find() and the update name what is missing
        const int room = textWidth(item->type);
        const int need = textWidth(source->type);
        if (room >= 0 && (need < 0 || need > room)) {
            narrow << QStringLiteral("%1 (%2) pour SVendus.%3 (%4)")
                          .arg(itemName, item->type, source->name, source->type);
        }
    }
    if (!narrow.isEmpty()) {
        throw Error(QStringLiteral("Le journal des opérations, créé par une version antérieure, "
                                   "ne peut pas tenir toutes les valeurs de SVendus : colonnes "
                                   "%1 de la table CfpJournalItem ; « cfp-admin journal create » "
                                   "les élargit (type text) sans rien changer d'autre")
                        .arg(narrow.join(QStringLiteral(", "))));
    }
}

// Throws Error naming a table or a column of `tables` that the journal lacks.
void requireColumns(TAdsConnection &departement, const QList<QPair<QString, QStringList>> &tables)
{
    for (const auto &[table, wanted] : tables) {
        const QList<catalog::Column> present = catalog::columns(departement, table);
        QStringList missing;
        for (const QString &column : wanted) {
            const bool found = std::any_of(present.cbegin(), present.cend(), [&](const auto &c) {
                return c.name.compare(column, Qt::CaseInsensitive) == 0;
            });
            if (!found)
                missing << column;
        }
        if (present.isEmpty()) {
            throw Error(QStringLiteral("Le journal des opérations est incomplet : la table %1 "
                                       "n'existe pas (%2)")
                            .arg(table, noJournalAnswer()));
        }
        if (!missing.isEmpty()) {
            throw Error(QStringLiteral("Le journal des opérations a été modifié : la table %1 n'a "
                                       "plus la ou les colonnes %2 (%3)")
                            .arg(table, missing.join(QStringLiteral(", ")), noJournalAnswer()));
        }
    }
}

} // namespace

const catalog::Column *columnNamed(const QList<catalog::Column> &columns, const QString &name)
{
    const auto found = std::find_if(columns.cbegin(), columns.cend(), [&](const auto &column) {
        return column.name.compare(name, Qt::CaseInsensitive) == 0;
    });
    return found == columns.cend() ? nullptr : &*found;
}

// The longest text of a PostgreSQL type (as format_type() names it), or -1
// when it has no bound this knows.
int textWidth(const QString &type)
{
    static const QRegularExpression bounded(
        QStringLiteral(R"(^(?:character varying|character)\((\d+)\)$)"));
    const QRegularExpressionMatch match = bounded.match(type);
    if (match.hasMatch())
        return match.captured(1).toInt();
    // With the sign.
    static const QHash<QString, int> integers{{QStringLiteral("smallint"), 6},
                                              {QStringLiteral("integer"), 11},
                                              {QStringLiteral("bigint"), 20}};
    return integers.value(type, -1);
}

std::optional<Journal> find(TAdsConnection &departement)
{
    const QList<catalog::Column> own = catalog::columns(departement, kVersionTable);
    if (own.isEmpty())
        return std::nullopt;
    requireColumns(departement, expectedColumns(1));
    // Named, never "*": an upgrade committed while this waits for the file
    // would re-prepare "*" with more columns than SQLite's driver made room
    // for, and it writes past them.
    QStringList names;
    for (const catalog::Column &column : own)
        names << quoted(departement, column.name);
    Statement read(departement,
                   QString::fromUtf8(kReadVersion).arg(names.join(QStringLiteral(", "))));
    TAdsQuery &rows = read.open();
    if (rows.recordCount() != 1) {
        throw Error(QStringLiteral("La table %1 du journal doit avoir une seule ligne, elle en a "
                                   "%2 (%3)")
                        .arg(kVersionTable)
                        .arg(rows.recordCount())
                        .arg(noJournalAnswer()));
    }
    Journal journal;
    journal.schemaVersion = rows.value(QStringLiteral("SchemaVersion")).toInt();
    if (journal.schemaVersion > journalschema::kVersion) {
        throw Error(QStringLiteral("Le journal des opérations a été créé par une version plus "
                                   "récente de l'outil (schéma %1, cette version connaît le "
                                   "schéma %2) : mettez l'outil à jour (%3)")
                        .arg(journal.schemaVersion)
                        .arg(journalschema::kVersion)
                        .arg(noJournalAnswer()));
    }
    if (journal.schemaVersion < 1) {
        throw Error(QStringLiteral("La table %1 du journal porte une version de schéma invalide "
                                   "(%2) (%3)")
                        .arg(kVersionTable)
                        .arg(journal.schemaVersion)
                        .arg(noJournalAnswer()));
    }
    // The columns a journal has say which schema made it; a declared
    // version below them is an edit, never an older journal.
    const auto has = [&own](const char *name) {
        return columnNamed(own, QLatin1String(name)) != nullptr;
    };
    const int present =
        !catalog::columns(departement, QStringLiteral("CfpJournalEvent")).isEmpty() ||
                has("JournalId")
            ? 3
        : has("ChainLength") ? 2
                             : 1;
    if (present > journal.schemaVersion) {
        journal.tampering =
            QStringLiteral("La table CfpJournal déclare le schéma %1, mais le journal a les "
                           "tables et colonnes du schéma %2 : sa version a été modifiée")
                .arg(journal.schemaVersion)
                .arg(present);
        journal.schemaVersion = present;
    }
    if (journal.chained())
        requireColumns(departement, expectedColumns(journal.schemaVersion));
    if (journal.signs())
        journal.id = rows.value(QStringLiteral("JournalId")).toString();
    // The key columns are glued into statements: they must be SVendus' own.
    const QStringList named =
        rows.value(QStringLiteral("KeyColumns")).toString().split(QLatin1Char(','));
    const QList<catalog::Column> svendus = catalog::columns(departement, QStringLiteral("SVendus"));
    for (const QString &name : named) {
        const auto found = std::find_if(svendus.cbegin(), svendus.cend(), [&](const auto &c) {
            return c.name.compare(name.trimmed(), Qt::CaseInsensitive) == 0;
        });
        if (found == svendus.cend()) {
            throw Error(QStringLiteral("La colonne %1, clé des lignes du journal, n'existe plus "
                                       "dans SVendus (%2)")
                            .arg(name.trimmed(), noJournalAnswer()));
        }
        journal.keyColumns << found->name;
    }
    if (journal.keyColumns.isEmpty() || journal.keyColumns.size() > kMaxSoldItemKeyColumns)
        throw Error(
            QStringLiteral("La clé enregistrée dans la table %1 du journal est invalide (%2)")
                .arg(kVersionTable, noJournalAnswer()));
    return journal;
}

void requireDigestableEncoding(TAdsConnection &departement)
{
    if (departement.engine() != sqldialect::Engine::Postgresql)
        return;
    // Read from the catalog, not from the session's settings.
    Statement read(departement, QStringLiteral("SELECT pg_encoding_to_char(encoding) AS Encoding "
                                               "FROM pg_database WHERE datname = "
                                               "current_database()"));
    const QString encoding = read.open().value(QStringLiteral("Encoding")).toString();
    if (encoding == QLatin1String("SQL_ASCII"))
        throw Error(QStringLiteral("La base de l'alias « %1 » est encodée en %2 : ses textes n'ont "
                                   "pas d'encodage connu, et les empreintes du journal que le "
                                   "serveur calcule ne seraient pas celles du programme ; le "
                                   "journal n'est tenu que dans une base d'un autre encodage "
                                   "(UTF8)")
                        .arg(departement.AliasName, encoding));
}

void requireUsable(TAdsConnection &departement, const Journal &journal)
{
    requireDigestableEncoding(departement);
    if (!journal.tampering.isEmpty())
        throw Error(journal.tampering + QStringLiteral(" ; « cfp-admin journal verify » le dit, "
                                                       "rien n'est ajouté à ce journal"));
    requireOneRowPerKey(departement, journal.keyColumns);
    requireRoom(departement, journal);
}

} // namespace journal
