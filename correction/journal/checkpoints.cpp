/*
 * Compares three things that should agree: the journal's chain, the signed checkpoints stored
 * beside it, and the witness, the last note this workstation kept for each journal id.
 * checkWitness() goes from cheap tests to dearer ones and moves the witness forward once they
 * pass; requireWitness() turns its alarm into an Error that stops the caller. currentCheckpoint()
 * fills in a missing checkpoint, but verifies the whole chain before it signs. trust() is the
 * deliberate way out of an alarm: it replaces the witness without comparing it with the journal.
 */
#include "correction/journal.h"
#include "correction/journal/chain_append.h"
#include "correction/journal/checkpoint.h"
#include "correction/journal/records.h"
#include "correction/journal/rows.h"
#include "correction/journal/verify.h"
#include "correction/journal/witness.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/write_transaction.h"
#include "data/schema/journal_schema.h"

#include <optional>
#include <QDateTime>

// The journal's signed checkpoints as stored (listed, the latest, the
// current one signed when missing), whether the journal extends a note,
// and the workstation's witness checked against the journal and moved on.
namespace journal {

namespace {

void requireSigns(const Journal &journal)
{
    if (!journal.signs())
        throw Error(QStringLiteral("Le journal des opérations est au schéma %1, sans points de "
                                   "contrôle signés : « cfp-admin journal create --upgrade » le "
                                   "met au schéma %2, en une transaction")
                        .arg(journal.schemaVersion)
                        .arg(journalschema::kVersion));
}

// Gives nothing when the row does not exist. The fingerprint is left unset, since it takes the key
// events to find it; latestCheckpoint() adds it.
std::optional<Checkpoint> checkpointRow(const TAdsQuery &rows, int row)
{
    if (rows.recordCount() <= row)
        return std::nullopt;
    const QByteArray text = rows.valueAt(row, QStringLiteral("Note")).toString().toUtf8();
    Checkpoint result;
    result.events = rows.valueAt(row, QStringLiteral("Events")).toLongLong();
    result.head = rows.valueAt(row, QStringLiteral("Head")).toString();
    result.signedAtUtc = rows.valueAt(row, QStringLiteral("SignedAtUtc")).toString();
    result.machine = rows.valueAt(row, QStringLiteral("Machine")).toString();
    result.note = text;
    return result;
}

// The event digests as stored, by place, for the witness's quick check.
QString storedDigestAt(TAdsConnection &departement, qint64 seq)
{
    // A place in the chain may belong to a run, an undo or an event, so three columns are
    // searched. UNION ALL keeps duplicates: a plain UNION would merge two equal digests at one
    // place and hide the double.
    Statement read(departement,
                   QStringLiteral("SELECT RunHash AS h FROM CfpJournalRun WHERE RunSeq = :a "
                                  "UNION ALL SELECT UndoHash AS h FROM CfpJournalRun WHERE "
                                  "UndoSeq = :b UNION ALL SELECT EventHash AS h FROM "
                                  "CfpJournalEvent WHERE EventSeq = :c"));
    const TAdsQuery &rows = read.bind(QStringLiteral("a"), seq)
                                .bind(QStringLiteral("b"), seq)
                                .bind(QStringLiteral("c"), seq)
                                .open();
    // None or several rows both give an empty string, which checkWitness() reports as an event
    // missing or in double.
    return rows.recordCount() == 1 ? rows.value(QStringLiteral("h")).toString() : QString();
}

QString heldText(const checkpoint::Note &note)
{
    // As the listings write a time in UTC.
    const QDateTime at = QDateTime::fromString(note.time, Qt::ISODate);
    // A time that cannot be read is shown as the note has it, so that the alarm can still be
    // worded.
    return QStringLiteral("%1 événement(s), le %2, tête %3…")
        .arg(note.events)
        .arg(at.isValid() ? at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                                QStringLiteral(" UTC")
                          : note.time,
             chain::shortForm(chain::toHex(note.head)));
}

QString alarmText(const checkpoint::Note &held, const QString &now)
{
    return QStringLiteral("Le journal des opérations ne prolonge pas le point de contrôle que ce "
                          "poste a retenu (%1) : %2. Rien n'a été fait ; « cfp-admin journal "
                          "verify » en dit plus, « cfp-admin journal trust » reprend le journal "
                          "tel qu'il est, après vérification")
        .arg(heldText(held), now);
}

} // namespace

QList<Checkpoint> checkpoints(TAdsConnection &departement, const Journal &journal)
{
    requireSigns(journal);
    Statement read(departement,
                   QString::fromUtf8(kCheckpoints) + QStringLiteral(" ORDER BY Events DESC"));
    const TAdsQuery &rows = read.open();
    QList<Checkpoint> result;
    // The row is below the count, so the optional always holds a value here.
    for (int row = 0; row < rows.recordCount(); ++row)
        result.append(*checkpointRow(rows, row));
    return result;
}

std::optional<Checkpoint> latestCheckpoint(TAdsConnection &departement, const Journal &journal)
{
    requireSigns(journal);
    Statement read(departement,
                   QString::fromUtf8(kCheckpoints) + QStringLiteral(" ORDER BY Events DESC"));
    const TAdsQuery &rows = read.open();
    if (rows.recordCount() == 0)
        return std::nullopt;
    // The rows come by descending event count, so the first is the checkpoint that covers the most
    // events.
    std::optional<Checkpoint> latest = checkpointRow(rows, 0);
    const checkpoint::Note note =
        checkpoint::parse(latest->note, QStringLiteral("Le point de contrôle enregistré"));
    // The note carries just a 4-byte key id; the public key behind it comes from the journal's key
    // events. The signature itself is not checked here.
    const QHash<QByteArray, RegisteredKey> keys = registeredKeys(readEventRows(departement));
    if (!note.signatures.isEmpty())
        latest->fingerprint =
            checkpoint::fingerprint(keys.value(note.signatures.first().keyId).publicKey);
    return latest;
}

Checkpoint currentCheckpoint(TAdsConnection &departement, const Journal &journal)
{
    requireSigns(journal);
    const ChainHead now = head(departement, journal);
    const std::optional<Checkpoint> latest = latestCheckpoint(departement, journal);
    // Both count and head must match: a checkpoint with the right count but another head does not
    // describe this chain, and the code goes on to verify.
    if (latest && latest->events == now.events && latest->head == now.hash)
        return *latest;
    // The last event has no checkpoint: signed once the chain holds.
    const Verification verification = verify(departement, journal);
    // A signature on a broken chain would vouch for it, so this stops before a key is loaded or
    // made.
    if (!verification.intact)
        throw Error(QStringLiteral("Le dernier événement du journal n'a pas de point de contrôle, "
                                   "et la chaîne ne se vérifie pas (%1) : aucun n'est signé")
                        .arg(verification.finding));
    const checkpoint::SigningKey signing = checkpoint::SigningKey::loadOrCreate();
    ChainState state;
    {
        WriteTransaction transaction(departement, QStringLiteral("du journal"));
        state = readChain(departement, &transaction);
        const qint64 before = state.length;
        // The journal must know the key before a checkpoint signed with it can be checked.
        // Registering it may itself lengthen the chain: from 12 events to 13, say, in which case
        // the new head is written and the checkpoint covers 13.
        registerKey(departement, state, signing);
        if (state.length != before)
            advanceChain(departement, state);
        transaction.commit();
    }
    // Signed after the commit, so the note never describes events that were rolled back. A program
    // that ends just before this line leaves an event without a checkpoint, which a later call
    // completes.
    return storeCheckpoint(departement, journal, state, signing);
}

QString extends(TAdsConnection &departement, const Journal &journal, const QByteArray &note,
                const QString &where)
{
    requireSigns(journal);
    // Parsed before the walk, so an unreadable note throws without the cost of reading the chain.
    const checkpoint::Note read = checkpoint::parse(note, where);
    const Walk walked = walk(departement, journal);
    // A broken chain is reported as its own finding, without looking at the note; an empty result
    // means that the journal extends it.
    if (!walked.verification.intact)
        return walked.verification.finding;
    return extendsBy(journal, read, walked.digests, walked.keys, where);
}

WitnessCheck checkWitness(TAdsConnection &departement, const Journal &journal)
{
    WitnessCheck result;
    // A journal of an older schema has no checkpoints to compare: the result stays empty, without
    // alarm, and no key is made.
    if (!journal.signs())
        return result;
    if (!journal.tampering.isEmpty()) {
        result.alarm = journal.tampering;
        return result;
    }
    const checkpoint::SigningKey signing = checkpoint::SigningKey::loadOrCreate();
    witness::Held held = witness::read(signing);
    const ChainHead now = head(departement, journal);
    const auto found = held.notes.constFind(journal.id);
    // At first contact there is nothing to compare with, so the current checkpoint becomes the
    // reference for later calls, and a notice tells the user.
    if (found == held.notes.cend()) {
        const Checkpoint first = currentCheckpoint(departement, journal);
        held.notes.insert(journal.id, first.note);
        witness::write(held.notes, signing);
        result.notices << QStringLiteral("Premier contact de ce poste avec le journal %1 : son "
                                         "point de contrôle (%2 événement(s), tête %3…) est "
                                         "retenu comme témoin dans %4%5.")
                              .arg(journal.id)
                              .arg(first.events)
                              .arg(chain::shortForm(first.head), witness::file(),
                                   held.fileExists ? QString() : QStringLiteral(" (fichier créé)"));
        return result;
    }
    const checkpoint::Note kept = checkpoint::parse(*found, witness::file());
    // With 40 events kept and 37 now, the end is gone. Tested first, because the digest lookup
    // below would find nothing at place 40 and report a rewritten history instead.
    if (now.events < kept.events) {
        result.alarm = alarmText(kept, QStringLiteral("il ne compte plus que %1 événement(s), la "
                                                      "fin du journal a été supprimée")
                                           .arg(now.events));
        return result;
    }
    const QString stored = storedDigestAt(departement, kept.events);
    // Each digest depends on what precedes it, so the same digest at the kept place stands for the
    // same history up to there. Places start at 1, so a note of 0 events has none to compare.
    if (kept.events > 0 && stored != chain::toHex(kept.head)) {
        result.alarm = alarmText(
            kept, stored.isEmpty() ? QStringLiteral("son événement n° %1 manque ou est en double, "
                                                    "l'historique a été réécrit")
                                         .arg(kept.events)
                                   : QStringLiteral("son événement n° %1 a maintenant la tête %2…, "
                                                    "l'historique a été réécrit")
                                         .arg(kept.events)
                                         .arg(chain::shortForm(stored)));
        return result;
    }
    const std::optional<Checkpoint> latest = latestCheckpoint(departement, journal);
    // The kept note was a stored checkpoint, so the journal must still have one with at least as
    // many events.
    if (!latest || latest->events < kept.events) {
        result.alarm = alarmText(
            kept, latest ? QStringLiteral("son dernier point de contrôle ne compte que %1 "
                                          "événement(s), un point de contrôle a été supprimé")
                               .arg(latest->events)
                         : QStringLiteral("il n'a plus aucun point de contrôle, ils ont été "
                                          "supprimés"));
        return result;
    }
    // This comes after the comparisons with the kept note, so this workstation does not sign a
    // chain that contradicts its own witness.
    if (latest->events < now.events) {
        // An event committed, its checkpoint never signed (a program ended
        // in between): completed now, the chain verified first.
        const Checkpoint signed_ = currentCheckpoint(departement, journal);
        result.notices << QStringLiteral("Le dernier événement du journal (n° %1) n'avait pas "
                                         "de point de contrôle (programme interrompu après son "
                                         "enregistrement) : la chaîne vérifiée, ce poste l'a "
                                         "signé.")
                              .arg(signed_.events);
        held.notes.insert(journal.id, signed_.note);
        witness::write(held.notes, signing);
        return result;
    }
    if (latest->events > kept.events) {
        // Another workstation's checkpoint: its signature and the stored
        // digest at its count, without walking the chain (verify's work).
        const QString where = QStringLiteral("Le dernier point de contrôle du journal");
        const checkpoint::Note newer = checkpoint::parse(latest->note, where);
        // extendsBy() takes digests by place, as walk() gives them. Here a single entry is filled,
        // the one it needs: place 40 goes to index 39. A count beyond the chain's end leaves the
        // list empty-handed rather than writing outside it.
        QList<QByteArray> digests(now.events);
        if (newer.events > 0 && newer.events <= now.events)
            digests[newer.events - 1] = chain::fromHex(storedDigestAt(departement, newer.events));
        const QString finding =
            extendsBy(journal, newer, digests, registeredKeys(readEventRows(departement)), where);
        // The witness is left where it was, so the alarm comes back at the next call.
        if (!finding.isEmpty()) {
            result.alarm = alarmText(kept, finding);
            return result;
        }
        // The other workstation's note is kept as it is, with its own signature. When the counts
        // are equal, nothing is written.
        held.notes.insert(journal.id, latest->note);
        witness::write(held.notes, signing);
    }
    return result;
}

void requireWitness(TAdsConnection &departement, const Journal &journal, QStringList *notices)
{
    // Checking is not read-only: by the time this returns, the witness may have moved and a
    // checkpoint may have been signed, even when the caller passes no list for the notices.
    const WitnessCheck check = checkWitness(departement, journal);
    if (!check.alarm.isEmpty())
        throw Error(check.alarm);
    if (notices)
        *notices << check.notices;
}

void requireWitnessOfDepartement(TAdsConnection &departement)
{
    // A departement without a journal has nothing to check and passes.
    if (const std::optional<Journal> trace = find(departement))
        requireWitness(departement, *trace);
}

Checkpoint trust(TAdsConnection &departement, const Journal &journal)
{
    requireSigns(journal);
    // Verified here in every case, because currentCheckpoint() returns a checkpoint that matches
    // the head without walking the chain.
    const Verification verification = verify(departement, journal);
    if (!verification.intact)
        throw Error(QStringLiteral("La chaîne du journal ne se vérifie pas (%1) : le témoin de ce "
                                   "poste n'a pas été modifié")
                        .arg(verification.finding));
    Checkpoint now = currentCheckpoint(departement, journal);
    const checkpoint::SigningKey signing = checkpoint::SigningKey::loadOrCreate();
    witness::Held held;
    try {
        held = witness::read(signing);
    } catch (const Error &) {
        // The witness is made again on purpose: its other journals are lost.
        held = {};
    }
    // Replaces this journal's note whatever it said, which lifts the alarm; the notes of other
    // journals stay when the witness could be read.
    held.notes.insert(journal.id, now.note);
    witness::write(held.notes, signing);
    return now;
}

} // namespace journal
