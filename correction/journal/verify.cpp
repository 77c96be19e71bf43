/*
 * Decides whether the journal still says what was recorded, and words the first thing that does
 * not hold as a French sentence; an empty text means it holds. walk() reads the recorded head and
 * hands it to firstBreak, which rebuilds the chain event by event, each digest taking in the head
 * left by the one before. The digests gathered on the way are then what extendsBy measures a
 * signed checkpoint against. No transaction is opened here: a caller that needs a stable answer
 * must hold its own, as the undo does when it verifies again.
 */
#include "correction/journal/verify.h"

#include "correction/journal/records.h"
#include "correction/journal/rows.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/schema/journal_schema.h"

#include <algorithm>
#include <optional>
#include <QStringList>

// The chain's verification: every event walked in place order, its digest
// recomputed from the rows (a run's items a row at a time), then what no
// event covers: rows with no place, orphan items, the recorded head and
// count, the version row, the run counter and the stored checkpoints.
namespace journal {

namespace {

// The first run number that items bear with no run of that number.
constexpr auto kOrphanItems = R"(SELECT min(RunId) AS RunId FROM CfpJournalItem
WHERE RunId NOT IN (SELECT RunId FROM CfpJournalRun))";

// Starts in lower case to fit inside a sentence; capitalised() turns it into an opening.
QString runName(qint64 id)
{
    return QStringLiteral("l'opération n° %1").arg(id);
}

QString undoName(qint64 id)
{
    return QStringLiteral("l'annulation de l'opération n° %1").arg(id);
}

QString capitalised(const QString &text)
{
    return text.left(1).toUpper() + text.mid(1);
}

// The chain walked from its first event; the first finding, empty when
// every digest, place and count holds.
QString eventName(const RunRow &event)
{
    // Any kind other than "key" is worded as a schema event; firstBreak refuses unknown kinds
    // itself, using this name.
    const qint64 seq = field(event, "EventSeq").toLongLong();
    return field(event, "Kind").toString() == QLatin1String("key")
               ? QStringLiteral("l'enregistrement de la clé du poste %1 (événement n° %2)")
                     .arg(field(event, "Machine").toString())
                     .arg(seq)
               : QStringLiteral("l'événement de schéma n° %1").arg(seq);
}

// What CfpJournal says against what its last schema event recorded, in a
// journal of schema `version`.
QString journalRowBreak(TAdsConnection &departement, int version, const RunRow &schema)
{
    // The column list depends on the schema version, so a journal is compared only on the columns
    // its own version records.
    const QStringList recorded = journalschema::columnNames(journalschema::Table::Journal, version,
                                                            journalschema::kRecorded);
    // Named, as journal::find() reads it.
    Statement read(
        departement,
        QStringLiteral("SELECT %1 FROM CfpJournal").arg(recorded.join(QStringLiteral(", "))));
    const RunRow row = rowsOf(read.open()).value(0);
    for (const QString &name : recorded) {
        const QByteArray key = name.toLatin1();
        const QVariant now = field(row, key.constData());
        const QVariant then = field(schema, key.constData());
        // Nullness is compared apart from the text, because a null and an empty text both read as
        // an empty string. Otherwise the text decides, so a number 3 and a text "3" count as
        // equal.
        if (now.isNull() != then.isNull() || now.toString() != then.toString())
            return QStringLiteral("La colonne %1 de la table CfpJournal (« %2 ») n'est plus ce "
                                  "que %3 a enregistré (« %4 ») : elle a été modifiée")
                .arg(name, now.toString(), eventName(schema), then.toString());
    }
    return {};
}

// The engine's own run counter, which a deleted tail leaves behind:
// SQLite's sqlite_sequence, which rolls back with the run that failed.
// PostgreSQL's sequence does not (a run killed before its commit consumes a
// number), so it would raise false alarms: there the witness catches a
// deleted tail. Nothing when the engine has not numbered a run yet.
std::optional<qint64> runCounter(TAdsConnection &departement)
{
    if (departement.engine() != sqldialect::Engine::Sqlite)
        return std::nullopt;
    Statement read(departement,
                   QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'CfpJournalRun'"));
    const TAdsQuery &rows = read.open();
    // SQLite adds a table's row to sqlite_sequence at its first numbered insert, so no row means
    // no run yet, not a fault.
    if (rows.recordCount() == 0)
        return std::nullopt;
    return rows.value(QStringLiteral("seq")).toLongLong();
}

QString counterBreak(TAdsConnection &departement, const QList<RunRow> &runs)
{
    const std::optional<qint64> counter = runCounter(departement);
    // Stays 0 when the journal has no run: a counter at 3 over an empty table is then reported as
    // deleted runs.
    qint64 last = 0;
    for (const RunRow &run : runs)
        last = std::max(last, field(run, "RunId").toLongLong());
    // A counter at 12 with run 11 as the last means run 12 is gone. Gaps below the last run are
    // not seen here; the walk over the chain's places finds those.
    if (counter && *counter > last)
        return QStringLiteral("Le compteur des opérations de la base en est au n° %1, la "
                              "dernière opération du journal est la n° %2 : la ou les dernières "
                              "opérations ont été supprimées")
            .arg(*counter)
            .arg(last);
    return {};
}

// Each stored checkpoint: this journal's, signed by a key the chain
// registered before it, of an event that still has its head.
QString checkpointBreak(TAdsConnection &departement, const Journal &journal,
                        const QList<QByteArray> &digests,
                        const QHash<QByteArray, RegisteredKey> &keys)
{
    // In order of event count, so the finding returned concerns the checkpoint covering the fewest
    // events among those that fail.
    Statement read(departement,
                   QString::fromUtf8(kCheckpoints) + QStringLiteral(" ORDER BY Events"));
    const TAdsQuery &rows = read.open();
    for (int row = 0; row < rows.recordCount(); ++row) {
        const qint64 events = rows.valueAt(row, QStringLiteral("Events")).toLongLong();
        const QString where = QStringLiteral("Le point de contrôle de %1 événement(s) signé par %2")
                                  .arg(events)
                                  .arg(rows.valueAt(row, QStringLiteral("Machine")).toString());
        const QString text = rows.valueAt(row, QStringLiteral("Note")).toString();
        QString finding;
        try {
            const checkpoint::Note note = checkpoint::parse(text.toUtf8(), QStringLiteral("Il"));
            // The row repeats the count and head that its signed note carries. The note is the
            // signed part, so columns that differ from it are reported before the signature is
            // looked at.
            if (note.events != events ||
                chain::toHex(note.head) != rows.valueAt(row, QStringLiteral("Head")).toString())
                return where + QStringLiteral(" ne dit plus ce que porte sa note : il a été "
                                              "modifié");
            // With no place name the finding begins at "ligne n", and the caller puts the
            // checkpoint's own description before it.
            finding = extendsBy(journal, note, digests, keys, QString());
        } catch (const Error &error) {
            return where +
                   QStringLiteral(" est illisible (%1) : il a été modifié").arg(error.message());
        }
        if (!finding.isEmpty())
            return where + QStringLiteral(" : ") + finding;
    }
    return {};
}

// Returns the first finding, in a fixed order: the chain's events, rows without a place, orphan
// items, the recorded head, then the checks outside the chain. `walked` holds the state after the
// last event that held; `digests` is filled only when every event held.
QString firstBreak(TAdsConnection &departement, const Journal &journal, const ChainState &recorded,
                   ChainState &walked, QList<QByteArray> *digests = nullptr)
{
    const int version = journal.schemaVersion;
    const QList<RunRow> runs = readRunRows(departement, 0);
    const QList<RunRow> otherEvents =
        journal.signs() ? readEventRows(departement) : QList<RunRow>();

    enum class Kind { Run, Undo, Other };
    // Points into the two row lists read above, which must stay alive and unchanged as long as the
    // events are used.
    struct Event {
        qint64 seq;
        qint64 runId;
        Kind kind;
        const RunRow *run;
    };
    QList<Event> events;
    for (const RunRow &event : otherEvents)
        events.append({field(event, "EventSeq").toLongLong(), 0, Kind::Other, &event});
    QStringList outside; // rows with no place in the chain
    // One row can give two events: a run at place 5 undone at place 9 is listed at both, each with
    // its own digest.
    for (const RunRow &run : runs) {
        const qint64 id = field(run, "RunId").toLongLong();
        const QVariant runSeq = field(run, "RunSeq");
        // Kept for after the walk rather than returned here, so that a break inside the chain is
        // reported first.
        if (runSeq.isNull())
            outside << capitalised(runName(id)) +
                           QStringLiteral(" a été ajoutée : elle n'a pas de place dans la chaîne");
        else
            events.append({runSeq.toLongLong(), id, Kind::Run, &run});
        const QVariant undoSeq = field(run, "UndoSeq");
        // An undo date without a place in the chain means the undo was written without being
        // chained.
        if (!undoSeq.isNull())
            events.append({undoSeq.toLongLong(), id, Kind::Undo, &run});
        else if (!field(run, "UndoneAtUtc").isNull())
            outside << capitalised(undoName(id)) +
                           QStringLiteral(" a été ajoutée : elle n'a pas de place dans la chaîne");
    }
    // Ties on a place are settled by run number, to make the finding repeatable: with runs 7 and 9
    // both at place 4, run 7 is checked first and run 9 is reported as added. Key and schema
    // events carry run number 0 and so go before a run.
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
        return a.seq != b.seq ? a.seq < b.seq : a.runId < b.runId;
    });

    const qsizetype keyColumns = journal.keyColumns.size();
    walked = {};
    QList<QByteArray> walkedDigests;
    const RunRow *schema = nullptr; // the last schema event walked
    QString before;                 // the last event that held, for a missing one
    for (const Event &event : std::as_const(events)) {
        const QString name = event.kind == Kind::Other  ? eventName(*event.run)
                             : event.kind == Kind::Undo ? undoName(event.runId)
                                                        : runName(event.runId);
        // Places run from 1 without gaps. After three events the next must be 4: a 3 is a place
        // already taken, a 6 means event 4 is missing.
        const qint64 expected = walked.length + 1;
        if (event.seq < expected)
            return capitalised(name) +
                   QStringLiteral(" a été ajoutée : sa place n° %1 dans la chaîne est déjà celle "
                                  "d'un autre événement")
                       .arg(event.seq);
        if (event.seq > expected)
            return QStringLiteral("L'événement n° %1 de la chaîne manque, %2 : une opération ou "
                                  "une annulation a été supprimée")
                .arg(expected)
                .arg(before.isEmpty()
                         ? QStringLiteral("avant ") + name
                         : QStringLiteral("entre ") + before + QStringLiteral(" et ") + name);
        // The event's items a row at a time, its record hashed as they come.
        const qint64 count = countItems(departement, event.runId);
        // The item count above is read first because it goes into the head of the record, before
        // any item is streamed.
        QByteArray digest;
        if (event.kind == Kind::Other) {
            const bool key = field(*event.run, "Kind").toString() == QLatin1String("key");
            if (!key && field(*event.run, "Kind").toString() != QLatin1String("schema"))
                return capitalised(name) + QStringLiteral(" est d'une sorte inconnue : il a été "
                                                          "ajouté");
            // The previous head and the place are hashed with the row, so an event cannot be moved
            // or swapped without its digest changing.
            digest = key ? chain::keyDigest(*event.run, walked.head, event.seq)
                         : chain::schemaDigest(*event.run, walked.head, event.seq);
            // The last schema event walked wins: the runs after it are hashed in its form, and the
            // CfpJournal row is compared with it at the end.
            if (!key)
                schema = event.run;
        } else if (event.kind == Kind::Undo) {
            // Each item adds its digest and its restored flag, so a flag changed after the undo
            // breaks the undo's digest even though the run's own still holds.
            chain::StreamedRecord record(
                chain::undoRecord(*event.run, walked.head, event.seq, count));
            forEachChainItem(departement, version, event.runId, [&record](const ChainItem &item) {
                record.add(chain::Record("").digest(item.digest()).integer(item.restored));
                return true;
            });
            digest = record.sha256();
        } else {
            // Runs after a schema event are of its version.
            chain::StreamedRecord record(
                chain::runRecord(*event.run, walked.head, event.seq, count, schema != nullptr));
            // Set inside the callback, whose false only stops the reading; the finding itself is
            // returned after the loop.
            QString finding;
            QByteArray previousOrder;
            qint64 items = 0;
            forEachChainItem(departement, version, event.runId, [&](const ChainItem &item) {
                const QString itemName =
                    QStringLiteral("La ligne de clé %1 de %2").arg(item.keyText(keyColumns), name);
                // Items must come in strictly rising order, so a repeated one is caught as well as
                // one out of place. The count guards the first item, which has no predecessor.
                if (item.storedHash.isEmpty() || (items > 0 && !(previousOrder < item.order))) {
                    finding = itemName + QStringLiteral(" a été ajoutée : l'opération ne l'a pas "
                                                        "inscrite");
                    return false;
                }
                // Recomputed from the item's fields, never taken from its stored hash, so an
                // edited field shows up with the key of its row.
                const QByteArray own = item.digest();
                if (chain::toHex(own) != item.storedHash) {
                    finding = itemName + QStringLiteral(" a été modifiée : elle ne correspond plus "
                                                        "à ce que l'opération a inscrit");
                    return false;
                }
                // The recomputed digest enters the run's record, so changing an item together with
                // its stored hash still breaks the run's digest.
                record.add(chain::Record("").digest(own));
                previousOrder = item.order;
                ++items;
                return true;
            });
            if (!finding.isEmpty())
                return finding;
            // An Adjusted of 5 with 3 items read reports 2 missing. Extra items are left to the
            // checks on each item and to the digest below.
            const qint64 adjusted = field(*event.run, "Adjusted").toLongLong();
            if (items < adjusted)
                return QStringLiteral("%1 ligne(s) de %2 manquent : elle en a inscrit %3, le "
                                      "journal en a %4")
                    .arg(adjusted - items)
                    .arg(name)
                    .arg(adjusted)
                    .arg(items);
            digest = record.sha256();
        }
        const QString stored = field(*event.run, event.kind == Kind::Other  ? "EventHash"
                                                 : event.kind == Kind::Undo ? "UndoHash"
                                                                            : "RunHash")
                                   .toString();
        // Comes after the item checks because it can only say that something in the event changed,
        // not which row.
        if (chain::toHex(digest) != stored)
            return capitalised(name) +
                   QStringLiteral(" ne correspond plus à son empreinte : ses champs, ses lignes ou "
                                  "son empreinte ont été modifiés");
        // Moves on only once the event has held; the next digest is computed over this head.
        walked.length = event.seq;
        walked.head = digest;
        walkedDigests.append(digest);
        before = name;
    }
    // Reached only when no event broke, so after an early return the caller's list is left as it
    // was.
    if (digests)
        *digests = walkedDigests;
    if (!outside.isEmpty())
        return outside.first();
    {
        Statement orphan(departement, QString::fromUtf8(kOrphanItems));
        // min() gives one row even when nothing matches, its value then null, so there is a row to
        // read in both cases.
        const QVariant runId = orphan.open().value(QStringLiteral("RunId"));
        if (!runId.isNull()) {
            QString key;
            // Stops at the first item, since one key is enough to point to the orphans.
            forEachChainItem(departement, version, runId.toLongLong(), [&](const ChainItem &item) {
                key = item.keyText(keyColumns);
                return false;
            });
            return QStringLiteral("La ligne de clé %1 a été ajoutée : elle est rattachée à %2, "
                                  "absente du journal")
                .arg(key, runName(runId.toLongLong()));
        }
    }
    // If CfpJournal counts 10 events and the walk found 8, the last 2 are gone. The walk alone
    // cannot see this, because a shortened chain still holds up to its new end.
    if (recorded.length > walked.length)
        return QStringLiteral("Le ou les %1 dernier(s) événement(s) de la chaîne manquent (la "
                              "table CfpJournal en compte %2, le journal %3) : une opération ou "
                              "une annulation a été supprimée")
            .arg(recorded.length - walked.length)
            .arg(recorded.length)
            .arg(walked.length);
    // What remains is a recorded count below the walked one, or equal counts with different heads.
    if (recorded.length != walked.length || recorded.head != walked.head)
        return QStringLiteral("La tête de la chaîne enregistrée dans la table CfpJournal (%1 "
                              "événement(s), %2) n'est pas celle du journal (%3 événement(s), "
                              "%4) : elle a été modifiée")
            .arg(recorded.length)
            .arg(chain::shortForm(chain::toHex(recorded.head)))
            .arg(walked.length)
            .arg(chain::shortForm(chain::toHex(walked.head)));
    if (journal.signs()) {
        // Must be tested before the comparison below, which dereferences the schema event.
        if (!schema)
            return QStringLiteral("L'événement de schéma du journal manque : la table "
                                  "CfpJournalEvent a été modifiée");
        // Each check runs only if the one before found nothing. The checkpoints come last and need
        // the full list of digests, which exists only once the walk has ended.
        QString finding = journalRowBreak(departement, version, *schema);
        if (finding.isEmpty())
            finding = counterBreak(departement, runs);
        if (finding.isEmpty())
            finding =
                checkpointBreak(departement, journal, walkedDigests, registeredKeys(otherEvents));
        return finding;
    }
    // A journal that does not sign has no schema events or checkpoints to compare, which leaves
    // the run counter.
    return counterBreak(departement, runs);
}

} // namespace

// Whether the chain whose event digests are `digests` extends `note`;
// the finding, "where, ligne n : ...", empty when it does.
QString extendsBy(const Journal &journal, const checkpoint::Note &note,
                  const QList<QByteArray> &digests, const QHash<QByteArray, RegisteredKey> &keys,
                  const QString &where)
{
    const auto at = [&](int line) {
        return (where.isEmpty() ? QStringLiteral("ligne %1").arg(line)
                                : QStringLiteral("%1, ligne %2").arg(where).arg(line)) +
               QStringLiteral(" : ");
    };
    // Tested first, as a note from another journal would otherwise be reported as signed by an
    // unknown key.
    if (note.origin != checkpoint::originOf(journal.id))
        return at(1) + QStringLiteral("ce point de contrôle est celui du journal « %1 », pas de "
                                      "celui-ci (« %2 »)")
                           .arg(note.origin, checkpoint::originOf(journal.id));
    const checkpoint::Signature *held = nullptr;
    const RegisteredKey *signer = nullptr;
    // Takes the first signature whose key the chain had registered by the event the note covers: a
    // key registered at event 8 cannot vouch for a note of 7 events. Other signatures are passed
    // over.
    for (const checkpoint::Signature &signature : note.signatures) {
        const auto found = keys.constFind(signature.keyId);
        if (found != keys.cend() && found->seq <= note.events) {
            held = &signature;
            signer = &*found;
            break;
        }
    }
    // Names the first signature, so the note must carry at least one.
    if (!held)
        return at(note.signatures.first().line) +
               QStringLiteral("la clé « %1 » qui l'a signé n'est pas enregistrée dans le journal "
                              "(journal réécrit, ou clé d'un autre)")
                   .arg(note.signatures.first().name);
    // Checked before the count and head are used, so the findings below rest on values the key did
    // sign.
    if (!checkpoint::signatureHolds(note, *held, signer->publicKey))
        return at(held->line) +
               QStringLiteral("la signature de « %1 » ne correspond pas au point de contrôle : "
                              "l'un ou l'autre a été modifié")
                   .arg(held->name);
    // Also guards the index below: a note of 12 events against 10 digests stops here.
    if (note.events > digests.size())
        return at(2) + QStringLiteral("le point de contrôle compte %1 événement(s), le journal "
                                      "n'en a plus que %2 : la fin du journal a été supprimée")
                           .arg(note.events)
                           .arg(digests.size());
    // An empty journal has no event whose digest could be compared, and the index below would be
    // -1.
    if (note.events == 0)
        return {};
    // The list starts at 0, so event 1 is at index 0. Only the event the note ends on is compared,
    // as its digest depends on all those before it; later events are free to exist.
    const QByteArray &now = digests[note.events - 1];
    if (now != note.head)
        return at(3) + QStringLiteral("l'événement n° %1 du journal a l'empreinte %2, le point "
                                      "de contrôle %3 : le journal a été réécrit depuis")
                           .arg(note.events)
                           .arg(chain::shortForm(chain::toHex(now)),
                                chain::shortForm(chain::toHex(note.head)));
    return {};
}

// Gives the verdict with the digests and registered keys, so that a caller can test further
// checkpoints with extendsBy without walking again.
Walk walk(TAdsConnection &departement, const Journal &journal)
{
    Walk result;
    Verification &verification = result.verification;
    verification.head = head(departement, journal);
    // Tampering already noted in the journal is the finding as it stands: nothing is walked, and
    // the digests and keys stay empty.
    if (!journal.tampering.isEmpty()) {
        verification.finding = journal.tampering;
        return result;
    }
    ChainState recorded;
    recorded.length = verification.head.events;
    recorded.head = chain::fromHex(verification.head.hash);
    // A recorded hash that does not decode would leave an empty head, equal to that of a chain
    // with no events. Keeping its raw text makes the comparison fail, so the damaged value is
    // reported.
    if (!verification.head.hash.isEmpty() && recorded.head.isEmpty())
        recorded.head = verification.head.hash.toUtf8();
    ChainState walked;
    verification.finding = firstBreak(departement, journal, recorded, walked, &result.digests);
    verification.intact = verification.finding.isEmpty();
    // Only an intact chain gets the recomputed head; otherwise the recorded one stays, as the
    // finding speaks of it.
    if (verification.intact)
        verification.head.hash = chain::toHex(walked.head);
    // Filled even when the chain is broken, so the keys do not depend on the verdict.
    if (journal.signs())
        result.keys = registeredKeys(readEventRows(departement));
    return result;
}

// The undo calls this before its lock and again under it if the recorded head has moved, so it
// must work in both settings.
Verification verify(TAdsConnection &departement, const Journal &journal)
{
    return walk(departement, journal).verification;
}

} // namespace journal
