/*
 * Carries out a billing update and records, in the same transaction, which rows it changed, so
 * that neither can exist without the other. runUpdate drives it: it takes the chain state, inserts
 * the run row to get its number, lets the engine or insertItems write the items under that number,
 * then corrects the count, chains the run and commits. The run number ties the steps together, and
 * the chain state read at the start is advanced in memory, then used again for the checkpoint. The
 * signing key is obtained before the transaction opens and used for the checkpoint only once it
 * has committed.
 */
#include "correction/journal.h"
#include "correction/journal/chain_append.h"
#include "correction/journal/checkpoint.h"
#include "correction/journal/item_digest.h"
#include "correction/journal/records.h"
#include "correction/journal/rows.h"
#include "correction/process_identity.h"
#include "correction/run_guard.h"
#include "correction/sold_item_key.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/bulk_insert.h"
#include "data/local/write_transaction.h"
#include "data/schema/journal_schema.h"

#include <memory>
#include <optional>
#include <QDateTime>
#include <QMetaType>
#include <vector>

#ifndef CFP_VERSION
#error "CFP_VERSION must name the tool's version"
#endif

// The run's journaled update: the run row, the billing update whose
// returned rows become the run's items (written by the engine where it
// can, correction/journal/item_digest.h), the run's digest appended to the
// chain, all in one transaction; then its checkpoint.
namespace journal {

namespace {

// %1: the run's columns, %2 their parameters, each named as its column.
constexpr auto kInsertRun = R"(INSERT INTO CfpJournalRun (%1)
VALUES (%2)
RETURNING RunId)";

// Replaces the -1 the run row is inserted with; the row must come first because the items need its
// number, and the count is known only after the update.
constexpr auto kSetAdjusted = "UPDATE CfpJournalRun SET Adjusted = :adjusted WHERE RunId = :run";

// The item columns, in the order insertItems gives their values.
QStringList itemColumns(const Journal &journal)
{
    return journalschema::columnNames(journalschema::Table::Item, journal.schemaVersion,
                                      journalschema::kWritten);
}

// Inserts the run's row, a value for each column the journal's schema has;
// returns the row's own number, whatever a trigger on the table inserts
// elsewhere.
qint64 insertRun(TAdsConnection &departement, const Journal &journal, const QVariantMap &values)
{
    const QStringList columns = journalschema::columnNames(
        journalschema::Table::Run, journal.schemaVersion, journalschema::kWritten);
    // Each parameter bears its column's name, so Found is bound to :Found and the list's order
    // cannot shift a value into another column.
    QStringList parameters;
    for (const QString &column : columns)
        parameters << QLatin1Char(':') + column;
    Statement insert(departement, QString::fromUtf8(kInsertRun)
                                      .arg(columns.join(QStringLiteral(", ")),
                                           parameters.join(QStringLiteral(", "))));
    // Driven by the schema's columns, not by the values: a value whose column this schema version
    // lacks is ignored, while a column without a value throws before anything is inserted.
    for (const QString &column : columns) {
        if (!values.contains(column))
            throw Error(QStringLiteral("Cette version de l'outil n'écrit pas la colonne %1 de la "
                                       "table CfpJournalRun du journal")
                            .arg(column));
        insert.bind(column, values.value(column));
    }
    return insert.open().value(QStringLiteral("RunId")).toLongLong();
}

// Inserts the rows the update returned as the run's items, with their
// digest when the journal is chained; returns the digests.
chain::RunDigests insertItems(TAdsConnection &departement, const Journal &journal,
                              const TAdsQuery &changed, qint64 runId)
{
    std::vector<int> keyColumns;
    // runUpdate names the key parts k1, k2 and so on up to the maximum, whatever the journal's
    // real key length, so these fields are there for every journal.
    for (qsizetype k = 1; k <= kMaxSoldItemKeyColumns; ++k)
        keyColumns.push_back(changed.fieldIndex(QStringLiteral("k%1").arg(k)));
    const int requisition = changed.fieldIndex(QStringLiteral("Requisition"));
    const int periode = changed.fieldIndex(QStringLiteral("periodeIntegre"));
    const int written = changed.fieldIndex(QStringLiteral("DateFacturation"));
    BulkInsert insert(departement, kItemTable, itemColumns(journal),
                      QStringLiteral("Écriture des lignes du journal impossible"));
    chain::RunDigests digests;
    QVector<QVariant> values;
    for (int row = 0; row < changed.recordCount(); ++row) {
        ChainItem item;
        item.runId = runId;
        for (const int column : keyColumns)
            item.key << changed.valueAt(row, column).toString();
        item.requisition = changed.valueAt(row, requisition);
        item.periode = changed.valueAt(row, periode);
        item.written = changed.valueAt(row, written);
        values.clear();
        // The order must stay that of itemColumns: run number, key parts, Requisition,
        // periodeIntegre, date, then the digest when chained.
        values << item.runId;
        for (const QString &part : std::as_const(item.key))
            values << part;
        values << item.requisition << item.periode << item.written;
        if (journal.chained()) {
            // The same digest goes into the item's row and into the run's record; the verification
            // recomputes it from the row and compares both.
            const QByteArray digest = item.digest();
            values << chain::toHex(digest);
            digests.add(item.key, digest);
        }
        insert.add(values);
    }
    // Ends the bulk insert before the digests are handed back, so the items are written by the
    // time the run is chained.
    insert.finish();
    return digests;
}

// The run's items are all among its own access numbers.
void requireOwnItems(TAdsConnection &departement, qint64 runId, int transferred)
{
    runguard::requireOwnTransfer(departement, transferred,
                                 QStringLiteral("SELECT Requisition FROM ") + kItemTable +
                                     QStringLiteral(" WHERE RunId = :run"),
                                 {{QStringLiteral("run"), runId}});
}

} // namespace

// Returns the number of rows changed. An Error inside the transaction is thrown again with a text
// saying nothing was written; one from the key or the checkpoint keeps its own text.
int runUpdate(TAdsConnection &departement, const Journal &journal, const QString &updateSql,
              const QVariantMap &parameters, const RunFacts &facts, AfterCommit *afterCommit)
{
    QStringList keys;
    for (qsizetype i = 0; i < kMaxSoldItemKeyColumns; ++i) {
        // A journal with a two-column key gets k1 and k2 from its columns and an empty text for
        // each k above, so the item always has the same number of key parts.
        keys << (i < journal.keyColumns.size()
                     ? QStringLiteral("CAST(%1 AS text)")
                           .arg(quoted(departement, journal.keyColumns[i]))
                     : QStringLiteral("''")) +
                    QStringLiteral(" AS k%1").arg(i + 1);
    }
    // The rows recorded are the rows the update returns: exactly those it
    // changed, whatever another program commits meanwhile. Its text is the
    // run's own, followed by its RETURNING clause.
    const QString returning =
        updateSql + QStringLiteral("\nRETURNING %1, CAST(Requisition AS text) AS Requisition, "
                                   "CAST(periodeIntegre AS text) AS periodeIntegre, "
                                   "DateFacturation")
                        .arg(keys.join(QStringLiteral(", ")));
    // Outside the try block and before any key is loaded or created, so an Error about tampering
    // is not wrapped in the text about a cancelled update.
    if (!journal.tampering.isEmpty())
        requireUsable(departement, journal);
    std::optional<checkpoint::SigningKey> signing;
    if (journal.signs())
        signing.emplace(checkpoint::SigningKey::loadOrCreate());
    // Declared outside the try block because the checkpoint needs the advanced state after the
    // commit. A journal that signs must also be chained, since the signing steps dereference it.
    std::optional<ChainState> chain;
    int adjusted = 0;
    try {
        WriteTransaction transaction(departement, QStringLiteral("du journal"));
        // Runs and undos append to the chain one after the other.
        if (journal.chained())
            chain = readChain(departement, &transaction);
        // Asked under the transaction, so the answer still holds when the rows are written.
        requireUsable(departement, journal);
        // Read once: the branch that writes the items and the one that chains them below must
        // agree, as only insertItems fills the digests.
        const bool engineWrites = itemdigest::writesItems(departement);
        // The verification accepts a checkpoint only when its key's place in the chain is not
        // above the event count it covers, so the key is registered before this run is chained.
        if (signing)
            registerKey(departement, *chain, *signing);
        // An absent count is stored as a typed null, which stays distinct from a count of 0.
        const auto count = [](const std::optional<int> &value) {
            return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::Int));
        };
        const qint64 runId =
            insertRun(departement, journal,
                      {{QStringLiteral("RunAtUtc"), QDateTime::currentDateTimeUtc()},
                       {QStringLiteral("OsUser"), processidentity::osUser()},
                       {QStringLiteral("Machine"), processidentity::machineName()},
                       {QStringLiteral("ToolVersion"), QStringLiteral(CFP_VERSION)},
                       {QStringLiteral("Annee"), facts.annee},
                       {QStringLiteral("Datefin"), facts.datefin},
                       {QStringLiteral("SearchStart"), facts.searchStart},
                       {QStringLiteral("SearchEnd"), facts.searchEnd},
                       {QStringLiteral("SearchStartYear"), facts.searchStartYear},
                       {QStringLiteral("Found"), facts.found},
                       {QStringLiteral("Transferred"), facts.transferred},
                       {QStringLiteral("Adjusted"), -1}, // until the update has counted
                       {QStringLiteral("Found1"), count(facts.found1)},
                       {QStringLiteral("Found2"), count(facts.found2)},
                       {QStringLiteral("FoundDistinct"), count(facts.foundDistinct)}});

        chain::RunDigests digests;
        if (engineWrites) {
            // Here the engine records the items itself, so it gets the bare update and the quoted
            // key columns instead of the RETURNING text.
            itemdigest::ItemSource source;
            for (const QString &column : journal.keyColumns)
                source.keyColumns << quoted(departement, column);
            source.columns = itemColumns(journal);
            source.chained = journal.chained();
            adjusted =
                itemdigest::updateRecordingItems(departement, source, updateSql, parameters, runId);
        } else {
            // The returned rows released before the chain's statements.
            Statement update(departement, returning);
            // The RETURNING clause adds no parameter, so the caller's set fits both branches.
            for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
                update.bind(it.key(), it.value());
            const TAdsQuery &changed = update.open();
            digests = insertItems(departement, journal, changed, runId);
            adjusted = changed.recordCount();
        }
        // Must precede the chaining: the verification hashes the run's stored row and compares its
        // Adjusted with the items found.
        Statement(departement, QString::fromUtf8(kSetAdjusted))
            .bind(QStringLiteral("adjusted"), adjusted)
            .bind(QStringLiteral("run"), runId)
            .exec();
        if (chain) {
            if (engineWrites)
                chainWrittenRun(departement, runId, *chain, adjusted, journal.signs());
            else
                chainRun(departement, runId, *chain, digests, journal.signs());
            advanceChain(departement, *chain);
        }
        // Still before the commit, so an item outside the run's own access numbers cancels the
        // update as well as the journal.
        requireOwnItems(departement, runId, facts.transferred);
        transaction.commit();
    } catch (const Error &error) {
        throw Error(QStringLiteral("La mise à jour des dates de facturation et son journal ont été "
                                   "annulés, rien n'a été écrit : ") +
                    error.message());
    }
    // Past the commit and outside the try block: a failure here must not be reported as an update
    // that was cancelled.
    if (signing) {
        // With a callback slot the caller chooses when the checkpoint is made; without one it is
        // made at once. A journal that does not sign leaves the slot untouched.
        if (afterCommit) {
            // The key stays in its wiped memory, shared rather than copied.
            auto key = std::make_shared<checkpoint::SigningKey>(std::move(*signing));
            *afterCommit = [&departement, journal, state = *chain, key] {
                // The connection is held by reference and must outlive the callback; the journal
                // and the chain state are copies.
                afterEvent(departement, journal, state, *key);
            };
        } else {
            afterEvent(departement, journal, *chain, *signing);
        }
    }
    return adjusted;
}

} // namespace journal
