#include "correction/journal.h"
#include "correction/journal/chain_append.h"
#include "correction/journal/checkpoint.h"
#include "correction/journal/readers.h"
#include "correction/journal/records.h"
#include "correction/journal/rows.h"
#include "correction/process_identity.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/write_transaction.h"
#include "data/schema/journal_schema.h"

#include <optional>
#include <QDateTime>

// The undo of a run: why an item is left alone, and the undo itself, its
// confirmation before any lock, then in one transaction the rows restored
// and the items marked set by set, the undo recorded and chained.
namespace journal {

namespace {

// The keys an undo restores, then the rows and the items, set by set.
constexpr auto kCreateUndoKeys = R"(CREATE TEMP TABLE cfp_undo_keys (Key1 text NOT NULL,
  Key2 text NOT NULL, Key3 text NOT NULL, Key4 text NOT NULL, DateWritten date NOT NULL,
  PRIMARY KEY (Key1, Key2, Key3, Key4)))";

// Its rows counted for the planner, as the run does for its own table.
constexpr auto kAnalyzeUndoKeys = "ANALYZE cfp_undo_keys";

constexpr auto kDropUndoKeys = "DROP TABLE cfp_undo_keys";

// `i` is the undo's table, which holds the date each item wrote.
constexpr auto kRestoreRows = R"(UPDATE SVendus AS s SET DateFacturation = NULL
FROM cfp_undo_keys i
WHERE %1 AND %2)";

constexpr auto kMarkRestored = R"(UPDATE CfpJournalItem
SET Restored = CASE WHEN EXISTS (SELECT 1 FROM cfp_undo_keys k
  WHERE k.Key1 = CfpJournalItem.Key1 AND k.Key2 = CfpJournalItem.Key2
    AND k.Key3 = CfpJournalItem.Key3 AND k.Key4 = CfpJournalItem.Key4) THEN 1 ELSE 0 END
WHERE RunId = :run)";

constexpr auto kRecordUndo = R"(UPDATE CfpJournalRun
SET UndoneAtUtc = :at, UndoneBy = :user, UndoneOn = :machine, Restored = :restored,
  Skipped = :skipped
WHERE RunId = :run AND UndoneAtUtc IS NULL)";

// The row still carries the date the run wrote on item `i`.
QString carriesWritten(TAdsConnection &connection)
{
    return connection.engine() == sqldialect::Engine::Postgresql
               ? QStringLiteral("CAST(s.DateFacturation AS date) = i.DateWritten")
               : QStringLiteral("date(s.DateFacturation) = date(i.DateWritten)");
}

} // namespace

QString skipReason(const Item &item)
{
    if (item.laterRun != 0)
        return QStringLiteral("reprise par l'opération n° %1, plus récente et non annulée : "
                              "annulez-la d'abord")
            .arg(item.laterRun);
    if (item.rowsWithKey == 0)
        return QStringLiteral("la ligne n'existe plus dans SVendus");
    if (item.rowsWithKey > 1)
        return QStringLiteral("%1 lignes de SVendus portent cette clé : aucune n'est remise à vide")
            .arg(item.rowsWithKey);
    if (!item.sameRow)
        return QStringLiteral("n'est plus la ligne inscrite (Requisition %1 / periodeIntegre %2 "
                              "au lieu de %3 / %4)")
            .arg(item.nowRequisition, item.nowPeriodeIntegre, item.requisition,
                 item.periodeIntegre);
    if (item.current.isNull())
        return QStringLiteral("sa date de facturation a déjà été remise à vide");
    if (item.current != item.written)
        return QStringLiteral("facturée à nouveau depuis, au %1")
            .arg(dates::toListingText(item.current));
    return {};
}

std::optional<UndoOutcome>
undo(TAdsConnection &departement, const Journal &journal, qint64 id,
     const std::function<bool(const Run &, const UndoPreview &)> &confirm,
     Confirmation confirmation)
{
    const auto refuseUndone = [&](const Run &run) {
        if (run.undo) {
            throw Error(QStringLiteral("L'opération n° %1 a déjà été annulée le %2 par %3 : rien "
                                       "n'a été modifié")
                            .arg(id)
                            .arg(run.undo->atUtc.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                                     QStringLiteral(" UTC"),
                                 run.undo->user));
        }
    };
    // An undo is an event of the chain: it is appended to a chain that holds.
    const auto refuseBroken = [&](const Verification &verification) {
        if (!verification.intact) {
            throw Error(QStringLiteral("L'opération n° %1 ne peut pas être annulée : la chaîne du "
                                       "journal ne se vérifie pas (%2) ; rien n'a été modifié")
                            .arg(id)
                            .arg(verification.finding));
        }
    };
    const Run before = run(departement, journal, id);
    refuseUndone(before);
    if (!journal.tampering.isEmpty())
        refuseBroken(Verification{false, journal.tampering, {}});
    std::optional<checkpoint::SigningKey> signing;
    if (journal.signs())
        signing.emplace(checkpoint::SigningKey::loadOrCreate());
    std::optional<Verification> verified;
    if (journal.chained()) {
        verified = verify(departement, journal);
        refuseBroken(*verified);
    }
    // The plan a person confirms: the items that would be left, read as the
    // transaction below will read them.
    const bool asks = confirmation == Confirmation::Asks;
    if (asks) {
        UndoPreview preview;
        preview.items = countItems(departement, id);
        forEachItemNow(departement, journal, id, nullptr, ItemsNow::Skipped,
                       [&preview](const Item &item) { preview.skipped.append(item); });
        if (!confirm(before, preview))
            return std::nullopt;
    }

    WriteTransaction transaction(departement, QStringLiteral("du journal"));
    std::optional<ChainState> chain;
    if (verified) {
        chain = readChain(departement, &transaction);
        // Another event came meanwhile: the chain is verified again, locked.
        if (chain->length != verified->head.events ||
            chain::toHex(chain->head) != verified->head.hash)
            refuseBroken(verify(departement, journal));
    }
    // Read again under the lock: a concurrent undo of the same run, or a
    // row billed again meanwhile, shows here.
    refuseUndone(run(departement, journal, id));
    // The items left are read item by item, for their reasons; the keys to
    // restore go from the engine's reading into a table of its own, the rows
    // restored and the items marked a set at a time.
    UndoOutcome outcome;
    forEachItemNow(departement, journal, id, &transaction, ItemsNow::Skipped,
                   [&outcome](const Item &item) { outcome.skipped.append(item); });
    if (!asks) {
        UndoPreview preview{countItems(departement, id), outcome.skipped};
        if (!confirm(before, preview))
            return std::nullopt;
    }
    Statement(departement, QString::fromUtf8(kCreateUndoKeys)).exec();
    outcome.restored =
        keepRestorableKeys(departement, journal, id, QStringLiteral("cfp_undo_keys"));
    if (departement.engine() == sqldialect::Engine::Postgresql)
        Statement(departement, QString::fromUtf8(kAnalyzeUndoKeys)).exec();
    const int restoredRows =
        Statement(departement, QString::fromUtf8(kRestoreRows)
                                   .arg(keyJoin(departement, journal), carriesWritten(departement)))
            .exec();
    if (restoredRows != outcome.restored) {
        throw Error(QStringLiteral("%1 ligne(s) de SVendus remise(s) à vide pour %2 attendue(s) : "
                                   "rien n'a été modifié")
                        .arg(restoredRows)
                        .arg(outcome.restored));
    }
    Statement(departement, QString::fromUtf8(kMarkRestored)).bind(QStringLiteral("run"), id).exec();
    Statement(departement, QString::fromUtf8(kDropUndoKeys)).exec();
    const int recorded = Statement(departement, QString::fromUtf8(kRecordUndo))
                             .bind(QStringLiteral("at"), QDateTime::currentDateTimeUtc())
                             .bind(QStringLiteral("user"), processidentity::osUser())
                             .bind(QStringLiteral("machine"), processidentity::machineName())
                             .bind(QStringLiteral("restored"), outcome.restored)
                             .bind(QStringLiteral("skipped"), int(outcome.skipped.size()))
                             .bind(QStringLiteral("run"), id)
                             .exec();
    if (recorded != 1)
        throw Error(QStringLiteral("L'annulation de l'opération n° %1 n'a pas pu être enregistrée "
                                   "dans le journal : rien n'a été modifié")
                        .arg(id));
    if (chain) {
        if (signing)
            registerKey(departement, *chain, *signing);
        chainUndo(departement, journal.schemaVersion, id, *chain);
        advanceChain(departement, *chain);
    }
    transaction.commit();
    if (signing)
        afterEvent(departement, journal, *chain, *signing);
    return outcome;
}

} // namespace journal
