/*
 * Runs the commands that create, list, check, export and undo from the operations journal, and
 * turns their results into French messages and an exit code. Apart from create, the commands open
 * the journal through openJournal() and then hand the same connection and Journal to the journal::
 * calls. The workstation's witness is consulted before a command reports or changes runs, and an
 * alarm ends it with kNotIntact, except in trustCommand(), which exists to settle one. Results go
 * to output.out(), while side remarks go to output.err() when standard output must stay clean.
 * Misuse and failures leave as UsageError or Error, not as return values.
 */
#include "tools/journal_commands.h"

#include "correction/journal.h"
#include "correction/journal/checkpoint.h"
#include "correction/journal/records.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/schema/journal_schema.h"
#include "tools/admin_commands.h"
#include "tools/command_line.h"
#include "tools/control_totals.h"
#include "tools/csv_writer.h"
#include "tools/export_file.h"
#include "tools/run_report.h"
#include "tools/run_text.h"
#include "tools/terminal_input.h"
#include "tools/timestamp_token.h"
#include "tools/xlsx_writer.h"

#include <optional>
#include <QFile>
#include <QVariant>

namespace admin {

namespace {

// Where the journal lives: the department's database.
void useDepartementAlias(TAdsConnection &departement)
{
    // Must be set before the first journal:: call on the connection, since that call is what looks
    // for the journal under this alias.
    departement.AliasName = QStringLiteral("BM");
}

// Write adds the requireWritable() check to the opening. Undo is the command here that asks for
// it; create() does not go through openJournal() at all.
enum class Access { Read, Write };

// The journal a command works on, on `departement` opened for it; a command
// that writes refuses a replica before it reads or prints anything.
journal::Journal openJournal(TAdsConnection &departement, Access access = Access::Read)
{
    useDepartementAlias(departement);
    if (access == Access::Write)
        departement.requireWritable();
    const std::optional<journal::Journal> found = journal::find(departement);
    if (!found) {
        throw Error(QStringLiteral("La base de l'alias « BM » n'a pas de journal : les opérations "
                                   "ne sont pas tracées (créez-le avec « cfp-admin journal "
                                   "create »)"));
    }
    // Returned by value, so it describes the journal as it stood when opened. A command that
    // changes the schema has to call find() again to see the new state, as create() does.
    return *found;
}

// The workstation's witness, before the command: the alarm on standard
// output (the command then exits 4), what it did on the error output, so
// that standard output stays the command's own.
bool witnessHolds(TAdsConnection &departement, const journal::Journal &trace, Output &output)
{
    // Notices are printed before the alarm is looked at, so they appear on the error output
    // whether or not the command is then stopped.
    const journal::WitnessCheck check = journal::checkWitness(departement, trace);
    for (const QString &notice : check.notices)
        output.err(notice);
    if (check.alarm.isEmpty())
        return true;
    // The alarm text comes without its full stop, which is added here. Callers must turn the false
    // that follows into kNotIntact and do nothing more.
    output.out(check.alarm + QLatin1Char('.'));
    return false;
}

// Reads the run number from the last argument; earlier arguments are not examined. Only a positive
// 64-bit decimal passes: "12" gives 12, while "0", "-3", "12a" and 9223372036854775808, one past
// the largest qint64, all end in a UsageError. Callers can therefore rely on an id above zero.
qint64 runId(const CommandLine &line, const QString &command)
{
    if (line.arguments.isEmpty())
        throw UsageError(
            QStringLiteral("%1 attend le numéro de l'opération (cfp-admin journal list)")
                .arg(command));
    const QString &text = line.arguments.constLast();
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    if (!ok || id <= 0)
        // Not repeated: it may be a password typed in the wrong place.
        throw UsageError(QStringLiteral("Numéro d'opération invalide pour %1 : un entier positif "
                                        "est attendu, tel que le donne cfp-admin journal list")
                             .arg(command));
    return id;
}

// The arguments fill the markers strictly by number: run.id takes %1, the call with eight strings
// takes %2 to %9, and the five single calls after it take %10 to %14. A field added in the middle
// of the text means renumbering the markers and moving the matching argument in the chain.
QString runSummary(const journal::Run &run)
{
    return QStringLiteral("Opération n° %1 du %2 par %3 sur %4 (version %5)\n"
                          "  Période %6, date de facturation %7\n"
                          "  Recherche du %8 au %9, et depuis le %10 pour les colorations\n"
                          "  %11 requête(s) close(s) trouvée(s), %12 transférée(s), %13 ligne(s) "
                          "ajustée(s)\n"
                          "  Annulée : %14")
        .arg(run.id)
        .arg(runtext::utc(run.atUtc), run.user, run.machine, run.toolVersion, run.facts.annee,
             dates::toListingText(run.facts.datefin), dates::toListingText(run.facts.searchStart),
             dates::toListingText(run.facts.searchEnd.date()) + QLatin1Char(' ') +
                 run.facts.searchEnd.time().toString(QStringLiteral("HH:mm:ss.zzz")))
        .arg(dates::toListingText(run.facts.searchStartYear))
        .arg(run.facts.found)
        .arg(run.facts.transferred)
        .arg(run.adjusted)
        .arg(runtext::undone(run));
}

// Fixed-width columns for a terminal.
QString table(const QList<QStringList> &rows)
{
    // Two passes: the first finds the longest cell of each column, the second pads to it plus two
    // spaces. With cells "N°" and "12345" the width is 5, so both are padded to 7. Rows may differ
    // in length, as widths grows by one entry whenever a row reaches a new column. The last cell
    // of a row is not padded, which avoids trailing blanks.
    QList<qsizetype> widths;
    for (const QStringList &row : rows) {
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (widths.size() <= c)
                widths << 0;
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    QStringList lines;
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// "a1b2c3d4e5f6a7b8 (12 événements)", or that the chain is empty.
QString headText(const journal::ChainHead &head)
{
    // The event count decides, not the hash, so shortForm() is never asked to shorten the hash of
    // an empty chain.
    if (head.events == 0)
        return QStringLiteral("vide (aucun événement)");
    return QStringLiteral("%1 (%2 événement(s))")
        .arg(journal::chain::shortForm(head.hash))
        .arg(head.events);
}

// For a journal whose chained() is false. It ends with its own full stop, so callers append it
// after a complete sentence or print it alone.
QString chainHint(const journal::Journal &trace)
{
    return QStringLiteral("Il est au schéma %1, sans chaîne d'empreintes : « cfp-admin journal "
                          "create --upgrade » le met à niveau et l'enchaîne.")
        .arg(trace.schemaVersion);
}

// Creates the journal, or brings an existing one up to date. With --upgrade a journal must already
// exist; without it, an existing journal may still have its columns widened, which counts as
// success. What gets past the `existing` block is either no journal at all or a chained one that
// needed no widening: the latter is reported as current if its version and tampering text allow
// it, and anything else goes to journal::create().
int create(const CommandLine &line, Output &output)
{
    const bool chain = line.hasFlag(QStringLiteral("upgrade"));
    TAdsConnection departement;
    useDepartementAlias(departement);
    const std::optional<journal::Journal> existing = journal::find(departement);
    if (chain && !existing) {
        throw Error(QStringLiteral("La base de l'alias « BM » n'a pas de journal des opérations "
                                   "à mettre à niveau : « cfp-admin journal create » le crée"));
    }
    if (existing) {
        // A journal of an earlier version is brought up to date; one that is
        // already is refused as it stands.
        const journal::Upgrade upgraded = journal::upgrade(departement, chain);
        // Only --upgrade ends here. Without the flag, a current journal falls through to the test
        // after this block, which answers in the same words.
        if (upgraded.already && chain) {
            output.out(QStringLiteral("Le journal des opérations est déjà au schéma %1 : rien n'a "
                                      "été modifié.")
                           .arg(upgraded.version));
            return kSuccess;
        }
        // Widening and a version change are tested separately, so a single call can print both
        // messages.
        if (!upgraded.widened.isEmpty()) {
            output.out(QStringLiteral("Le journal des opérations existe déjà dans la base de "
                                      "l'alias « BM » (schéma %1) : ses colonnes %2 de "
                                      "CfpJournalItem ont été élargies (type text) pour tenir "
                                      "toutes les valeurs de SVendus ; rien d'autre n'a été "
                                      "modifié.")
                           .arg(upgraded.fromVersion)
                           .arg(upgraded.widened.join(QStringLiteral(", "))));
        }
        if (upgraded.version > upgraded.fromVersion) {
            // Read again because `existing` still describes the journal before the upgrade, while
            // the identity and head printed below must be those it has now.
            const journal::Journal now = *journal::find(departement);
            const journal::ChainHead head = journal::head(departement, now);
            // A negative count means that no events had to be chained because a chain was already
            // there. Zero is a real count: it prints "0 événement(s)" for a journal that was
            // chained while empty, whereas -1 prints "la chaîne poursuivie".
            const QString chained =
                upgraded.chained >= 0
                    ? QStringLiteral("%1 événement(s) (opérations et annulations) enchaînés tels "
                                     "qu'ils sont aujourd'hui")
                          .arg(upgraded.chained)
                    : QStringLiteral("la chaîne poursuivie");
            output.out(QStringLiteral("Journal des opérations mis à niveau du schéma %1 au schéma "
                                      "%2, en une transaction : %3, identité du journal %4, tête "
                                      "de la chaîne %5 ; point de contrôle signé par ce poste.")
                           .arg(upgraded.fromVersion)
                           .arg(upgraded.version)
                           .arg(chained, now.id, headText(head)));
        }
        // Either the flag was given or columns were widened, so something was asked for or done
        // and the command succeeds. The hint is added when only widening took place and the
        // journal still has no chain.
        if (chain || !upgraded.widened.isEmpty()) {
            if (!chain && !existing->chained())
                output.out(chainHint(*existing));
            return kSuccess;
        }
        // Neither widened nor asked to upgrade: creating a journal that already exists is then an
        // error, and the hint names the option that would move it forward.
        if (!existing->chained()) {
            throw Error(QStringLiteral("Le journal des opérations existe déjà dans la base de "
                                       "l'alias « BM » : rien n'a été modifié. ") +
                        chainHint(*existing));
        }
    }
    // The tampering text must be empty as well as the version current; otherwise the journal is
    // not declared up to date here and the decision passes to journal::create().
    if (existing && existing->schemaVersion == journalschema::kVersion &&
        existing->tampering.isEmpty()) {
        // Whether the other program finished before this one looked or while
        // it waited for the lock, the answer is the same.
        output.out(QStringLiteral("Le journal des opérations est déjà au schéma %1 : rien n'a "
                                  "été modifié.")
                       .arg(existing->schemaVersion));
        return kSuccess;
    }
    // Time passes between the find() above and this call, so another program may have created the
    // journal meanwhile. That comes back as `already` and is a success, since the journal wanted
    // is there.
    const journal::Created made = journal::create(departement);
    if (made.already) {
        output.out(QStringLiteral("Le journal des opérations est déjà au schéma %1 (créé entre-"
                                  "temps par un autre programme) : rien n'a été modifié.")
                       .arg(made.journal.schemaVersion));
        return kSuccess;
    }
    const journal::Journal &created = made.journal;
    output.out(QStringLiteral("Journal des opérations créé dans la base de l'alias « BM » "
                              "(tables CfpJournal, CfpJournalRun, CfpJournalItem, CfpJournalEvent "
                              "et CfpJournalCheckpoint, schéma %1) : les lignes de SVendus y sont "
                              "nommées par %2 ; identité du journal %3, premier point de contrôle "
                              "signé par ce poste.")
                   .arg(created.schemaVersion)
                   .arg(created.keyColumns.join(QStringLiteral(", ")), created.id));
    return kSuccess;
}

int list(const CommandLine & /*line*/, Output &output)
{
    TAdsConnection departement;
    const journal::Journal trace = openJournal(departement);
    if (!witnessHolds(departement, trace, output))
        return kNotIntact;
    // The chain line is built before the test for an empty list because both endings print it: a
    // journal without runs still has a head, or a hint, to show.
    const QList<journal::Run> runs = journal::runs(departement, trace);
    // The head as recorded; verify says whether the rows still give it.
    const QString chain =
        trace.chained()
            ? QStringLiteral("Tête de la chaîne : %1 ; « cfp-admin journal verify » la recalcule.")
                  .arg(headText(journal::head(departement, trace)))
            : chainHint(trace);
    if (runs.isEmpty()) {
        output.out(QStringLiteral("Aucune opération dans le journal."));
        output.out(chain);
        return kSuccess;
    }
    // The header is simply the first row, so table() sizes the columns over titles and values
    // together. Its nine titles must stay in step with the nine values added per run below.
    QList<QStringList> rows{
        {QStringLiteral("N°"), QStringLiteral("Date et heure"), QStringLiteral("Utilisateur"),
         QStringLiteral("Poste"), QStringLiteral("Période"), QStringLiteral("Facturation"),
         QStringLiteral("Trouvées"), QStringLiteral("Lignes"), QStringLiteral("Annulée")}};
    for (const journal::Run &run : runs) {
        rows << QStringList{QString::number(run.id),
                            runtext::utc(run.atUtc),
                            run.user,
                            run.machine,
                            run.facts.annee,
                            dates::toListingText(run.facts.datefin),
                            QString::number(run.facts.found),
                            QString::number(run.adjusted),
                            runtext::undoneBriefly(run)};
    }
    output.out(table(rows));
    output.out(QString());
    output.out(chain);
    return kSuccess;
}

QByteArray readCheckpointFile(const QString &file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Le point de contrôle %1 est illisible : %2")
                        .arg(file, in.errorString()));
    // A checkpoint is a few lines; anything far larger is not one.
    constexpr qint64 kLargest = qint64(64) * 1024;
    // Reads at most 65536 bytes, then asks whether anything is left. A file of exactly 65536 bytes
    // passes and one of 65537 is refused, without a huge file ever being loaded whole.
    QByteArray text = in.read(kLargest);
    if (!in.atEnd())
        throw Error(QStringLiteral("%1 n'est pas un point de contrôle du journal (plus de 64 Kio)")
                        .arg(file));
    return text;
}

// The authority's response against the checkpoint it stamps: the file of
// --depuis, or else the stored checkpoint whose note it stamps. Exit 4 when
// it proves nothing; nothing when it holds (the command goes on).
std::optional<int> verifyStamp(TAdsConnection &departement, const journal::Journal &trace,
                               const std::optional<QByteArray> &held, Output &output,
                               const CommandLine &line)
{
    // An empty return tells verify() to continue; a value is the exit code it must return. The
    // notes are tried in turn and the first that the response verifies against settles the matter,
    // so the response need not say which stored checkpoint it belongs to.
    const QString response = line.options.value(QStringLiteral("horodatage"));
    const QString authority = line.options.value(QStringLiteral("ac"));
    QList<QByteArray> notes;
    if (held) {
        // A file given with --depuis is the only candidate: the stored checkpoints are not tried
        // when it fails, so the answer is about that file.
        notes << *held;
    } else {
        for (const journal::Checkpoint &stored : journal::checkpoints(departement, trace))
            notes << stored.note;
    }
    // Keeps the first failed check, whose finding is reported if no note matches. It stays empty
    // only when there was no note to compare, which has a message of its own.
    std::optional<timestamp::Verification> first;
    for (const QByteArray &note : std::as_const(notes)) {
        const timestamp::Verification checked =
            timestamp::verifyResponse(response, authority, note);
        if (checked.verified) {
            const journal::checkpoint::Note stamped =
                journal::checkpoint::parse(note, QStringLiteral("Le point de contrôle horodaté"));
            output.out(QStringLiteral("Horodatage vérifié : le point de contrôle de %1 "
                                      "événement(s) (tête %2) existait le %3 UTC selon "
                                      "l'autorité « %4 » (jeton n° %5).")
                           .arg(stamped.events)
                           .arg(journal::chain::toHex(stamped.head),
                                checked.stamp.genTimeUtc.toString(
                                    QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                                checked.stamp.authority, checked.stamp.serial));
            return std::nullopt;
        }
        if (!first)
            first = checked;
    }
    output.out(QStringLiteral("Horodatage non prouvé : ") +
               (first ? first->finding
                      : QStringLiteral("le journal n'a aucun point de contrôle à comparer à %1")
                            .arg(response)) +
               QLatin1Char('.'));
    return kNotIntact;
}

// Goes from the cheapest refusal to the most specific proof: options, the checkpoint file, the
// chain itself, the checkpoint against the chain, the witness, then the timestamp. Each step
// relies on the earlier ones, since comparing a checkpoint with a chain that is itself broken
// would say little. A failed proof returns kNotIntact, while bad options or an unreadable file
// throw.
int verify(const CommandLine &line, Output &output)
{
    const QString since = line.options.value(QStringLiteral("depuis"));
    // value() gives an empty string both for a missing option and for a blank one, so contains()
    // is needed to refuse "--depuis" with nothing after it instead of silently skipping the
    // comparison.
    if (line.options.contains(QStringLiteral("depuis")) && since.trimmed().isEmpty())
        throw UsageError(QStringLiteral("--depuis attend le fichier d'un point de contrôle"));
    const QString stampResponse = line.options.value(QStringLiteral("horodatage"));
    // True when exactly one of the two is given. With --horodatage alone the test reads false !=
    // true and throws; with both or neither the sides are equal and the command goes on.
    if (stampResponse.isEmpty() != line.options.value(QStringLiteral("ac")).isEmpty())
        throw UsageError(QStringLiteral("--horodatage et --ac vont ensemble : la réponse de "
                                        "l'autorité d'horodatage et son certificat"));
    // The file is read before the journal: not a checkpoint is exit 1.
    std::optional<QByteArray> held;
    if (!since.isEmpty()) {
        held = readCheckpointFile(since);
        // The parsed note is dropped: the call is there to throw on a malformed file before the
        // database is opened. The bytes kept in `held` are what the later steps use.
        journal::checkpoint::parse(*held, since);
    }
    TAdsConnection departement;
    const journal::Journal trace = openJournal(departement);
    const journal::Verification verification = journal::verify(departement, trace);
    if (!verification.intact) {
        output.out(QStringLiteral("Chaîne du journal rompue : ") + verification.finding + '.');
        return kNotIntact;
    }
    if (held) {
        // An empty finding means that the journal extends the checkpoint; any text is the reason
        // it does not.
        const QString finding = journal::extends(departement, trace, *held, since);
        if (!finding.isEmpty()) {
            output.out(
                QStringLiteral("Le journal ne prolonge pas le point de contrôle %1 : ").arg(since) +
                finding + QLatin1Char('.'));
            return kNotIntact;
        }
    }
    // Placed after the chain and checkpoint tests, unlike in the other commands, so that a broken
    // chain is reported with its own finding and not hidden behind the witness's alarm.
    if (!witnessHolds(departement, trace, output))
        return kNotIntact;
    output.out(QStringLiteral("Chaîne du journal intacte : tête %1, empreinte complète %2.")
                   .arg(headText(verification.head), verification.head.hash.isEmpty()
                                                         ? QStringLiteral("aucune")
                                                         : verification.head.hash));
    // Events chained during an upgrade were hashed as they stood that day, so an intact chain
    // proves nothing about earlier changes to them. The message sets that limit next to the
    // result.
    if (verification.head.chainedAtUpgrade > 0) {
        output.out(QStringLiteral("Les %1 premier(s) événement(s) ont été enchaînés lors de la "
                                  "mise à niveau du %2 : la chaîne ne dit rien de leur état "
                                  "avant ce moment.")
                       .arg(verification.head.chainedAtUpgrade)
                       .arg(verification.head.upgradedAtUtc));
    }
    // The chain has already been printed as intact at this point. If the timestamp then proves
    // nothing, the exit code is still kNotIntact, so a script must go by the code and not by the
    // first line.
    if (!stampResponse.isEmpty()) {
        const std::optional<int> stamped = verifyStamp(departement, trace, held, output, line);
        if (stamped)
            return *stamped;
    }
    if (held) {
        const journal::checkpoint::Note note = journal::checkpoint::parse(*held, since);
        output.out(QStringLiteral("Le journal prolonge le point de contrôle %1 (%2 événement(s), "
                                  "signé par %3 le %4).")
                       .arg(since)
                       .arg(note.events)
                       .arg(note.signatures.first().name, note.time));
    }
    return kSuccess;
}

// Prints the journal's current signed checkpoint. Only the note goes to standard output, so it can
// be redirected to a file and later given to verify with --depuis; the description and the news of
// the query file go to the error output.
int checkpointCommand(const CommandLine &line, Output &output)
{
    TAdsConnection departement;
    const journal::Journal trace = openJournal(departement);
    if (!witnessHolds(departement, trace, output))
        return kNotIntact;
    const QString query = line.options.value(QStringLiteral("tsq"));
    // The query's file is checked before anything is signed.
    std::optional<ExportFile> queryFile;
    // Constructing the ExportFile checks the target and opens its temporary file. If signing fails
    // afterwards, the object is dropped without commit() and whatever was at that path stays as it
    // was.
    if (!query.isEmpty())
        queryFile.emplace(query, QStringLiteral("TSQ"));
    const journal::Checkpoint now = journal::currentCheckpoint(departement, trace);
    if (queryFile) {
        // The query stamps the note exactly as printed below.
        const QByteArray der = timestamp::makeQuery(now.note);
        // The device answers -1 for a short or failed write, so comparing with the full size
        // catches both. The query is committed before the note is printed: a failure here or in
        // commit() leaves standard output empty.
        if (queryFile->device().write(der) != der.size())
            throw Error(
                QStringLiteral("Écriture de la requête d'horodatage %1 impossible").arg(query));
        queryFile->commit();
        output.err(QStringLiteral("Requête d'horodatage (RFC 3161) de ce point de contrôle "
                                  "écrite %1 : à présenter à l'autorité d'horodatage.")
                       .arg(queryFile->destination()));
    }
    // Standard output is the note alone, to keep, print or mail.
    output.out(QString::fromUtf8(now.note.chopped(1)));
    output.err(QStringLiteral("Point de contrôle du journal : %1 événement(s), tête %2, signé par "
                              "%3 (clé %4).")
                   .arg(now.events)
                   .arg(now.head, now.machine, now.fingerprint));
    return kSuccess;
}

// Makes the workstation accept the journal as it is now. Without a terminal it insists on --yes,
// and does so before opening the database, so an unattended call fails at once instead of waiting
// for an answer.
int trustCommand(const CommandLine &line, Output &output)
{
    const bool yes = line.hasFlag(QStringLiteral("yes"));
    if (!yes && !terminal::stdinIsTerminal()) {
        throw Error(QStringLiteral("Sans terminal pour la confirmation, donnez --yes pour que ce "
                                   "poste reprenne le journal tel qu'il est : rien n'a été "
                                   "modifié"));
    }
    TAdsConnection departement;
    const journal::Journal trace = openJournal(departement);
    // Calls checkWitness() directly and not witnessHolds(): an alarm must be shown but must not
    // stop the command, since accepting the journal despite it is what the user came for.
    const journal::WitnessCheck check = journal::checkWitness(departement, trace);
    output.out(check.alarm.isEmpty()
                   ? QStringLiteral("Le témoin de ce poste est d'accord avec le journal.")
                   : QStringLiteral("Le témoin de ce poste dit : ") + check.alarm + '.');
    if (!yes) {
        const std::optional<QString> answer = terminal::readAnswerLine(
            QStringLiteral("Tapez « oui » pour que ce poste retienne le journal tel qu'il est "
                           "maintenant (après vérification de sa chaîne) : "));
        // Only "oui" in lower case is accepted, with surrounding blanks ignored. "Oui", "o", an
        // empty line or no answer at all abandons the command with kFailure, before trust() is
        // called.
        if (!answer || answer->trimmed() != QLatin1String("oui")) {
            output.out(QStringLiteral("Reprise abandonnée : le témoin n'a pas été modifié."));
            return kFailure;
        }
    }
    const journal::Checkpoint now = journal::trust(departement, trace);
    output.out(QStringLiteral("Ce poste retient maintenant le journal %1 tel qu'il est : %2 "
                              "événement(s), tête %3.")
                   .arg(trace.id)
                   .arg(now.events)
                   .arg(now.head));
    return kSuccess;
}

// The run's facts and its items per periodeIntegre, for the workbook:
// counts as numbers, dates as dates.
QList<QVariantList> factRows(const journal::Run &run)
{
    const journal::RunFacts &facts = run.facts;
    QList<QVariantList> rows{
        {QStringLiteral("Numéro"), run.id},
        {QStringLiteral("Date et heure (UTC)"), run.atUtc},
        {QStringLiteral("Utilisateur"), run.user},
        {QStringLiteral("Poste"), run.machine},
        {QStringLiteral("Version de l'outil"), run.toolVersion},
        {QStringLiteral("Période"), facts.annee},
        {QStringLiteral("Date de facturation écrite"), facts.datefin},
        {QStringLiteral("Début de la recherche (S)"), facts.searchStart},
        {QStringLiteral("Fin de la recherche (E)"), facts.searchEnd},
        {QStringLiteral("S - 365 jours (colorations)"), facts.searchStartYear},
        {QStringLiteral("Requêtes closes trouvées (N)"), facts.found},
        {QStringLiteral("Numéros transférés"), facts.transferred},
        {QStringLiteral("Lignes ajustées"), run.adjusted},
        {QStringLiteral("Annulée"), run.undo ? QStringLiteral("oui") : QStringLiteral("non")}};
    // An undone run gets five more rows, 19 instead of 14, so code that reads this list must not
    // expect a fixed length.
    if (run.undo) {
        rows << QVariantList{QStringLiteral("Annulée le (UTC)"), run.undo->atUtc}
             << QVariantList{QStringLiteral("Annulée par"), run.undo->user}
             << QVariantList{QStringLiteral("Annulée sur le poste"), run.undo->machine}
             << QVariantList{QStringLiteral("Lignes remises à vide"), run.undo->restored}
             << QVariantList{QStringLiteral("Lignes ignorées par l'annulation"), run.undo->skipped};
    }
    return rows;
}

// Shows one run in one of two ways. With --csv, --pdf or --xlsx it streams the items into the
// files and prints only what was written; with none of them it loads the items and prints a
// summary, the control totals and a table. Options are checked before the database is opened, and
// the witness before the run is read.
int show(const CommandLine &line, Output &output)
{
    const qint64 id = runId(line, QStringLiteral("journal show"));
    if (line.options.contains(QStringLiteral("csv")) &&
        line.options.value(QStringLiteral("csv")).trimmed().isEmpty())
        throw UsageError(QStringLiteral("--csv attend un nom de fichier"));
    const QString pdfFile = binaryFile(line, QStringLiteral("pdf"), QStringLiteral("PDF"));
    const QString xlsxFile = binaryFile(line, QStringLiteral("xlsx"), QStringLiteral("XLSX"));
    TAdsConnection departement;
    const journal::Journal trace = openJournal(departement);
    if (!witnessHolds(departement, trace, output))
        return kNotIntact;
    const journal::Run run = journal::run(departement, trace, id);
    // Presence is enough here, because a blank --csv has already been refused above.
    const bool toCsv = line.options.contains(QStringLiteral("csv"));
    // The terminal's table holds the items; the files take them as they
    // are read, whatever the run's size.
    const bool streams = toCsv || !pdfFile.isEmpty() || !xlsxFile.isEmpty();
    QList<journal::Item> items;
    if (!streams)
        items = journal::items(departement, trace, id);

    const QStringList header = runtext::itemHeader(trace.keyColumns);
    if (toCsv || !pdfFile.isEmpty() || !xlsxFile.isEmpty()) {
        // Every target is checked before any file is written.
        std::optional<CsvWriter> csv;
        // The writers live in optionals so that each target is opened only if asked for. All are
        // constructed before any item is read, so a refused PDF path stops the command while the
        // CSV and the workbook are still uncommitted.
        if (toCsv)
            csv.emplace(line.options.value(QStringLiteral("csv")), header);
        std::optional<XlsxWriter> xlsx;
        if (!xlsxFile.isEmpty())
            xlsx.emplace(xlsxFile);
        std::optional<ExportFile> pdf;
        if (!pdfFile.isEmpty())
            pdf.emplace(pdfFile, QStringLiteral("PDF"));
        // Opens the sheet that addRow() fills during the reading. The other sheets are added after
        // the last item, as they hold totals known only then.
        if (xlsx)
            xlsx->beginSheet(QStringLiteral("Lignes"), header);
        qsizetype count = 0;
        runreport::PeriodCounts periods;
        // One pass over the journal feeds both files and the counters. The CSV gets texts with ISO
        // dates, the workbook gets cells from itemCells(); `periods` gathers the lines per
        // periodeIntegre for the workbook's last sheet.
        const auto add = [&](const journal::Item &item) {
            if (csv)
                csv->addRow(runtext::itemTexts(item, trace.keyColumns, dates::toIsoText));
            if (xlsx)
                xlsx->addRow(runtext::itemCells(item, trace.keyColumns));
            periods.add(item);
            ++count;
        };
        // Skipped when only a PDF is wanted, since writePdf() reads the items itself further down.
        // `count` and `periods` then stay at zero, which does no harm because only the CSV and
        // XLSX parts use them.
        if (csv || xlsx)
            journal::forEachItem(departement, trace, id, add);
        QStringList done;
        if (csv) {
            csv->commit();
            done << QStringLiteral("%1 ligne(s) de l'opération n° %2 exportée(s) %3.")
                        .arg(count)
                        .arg(id)
                        .arg(csv->destination());
        }
        if (xlsx) {
            // Must follow the pass over the items: the control totals are worked out from
            // periods.counts(), which would be incomplete any earlier.
            xlsx->addSheet(QStringLiteral("Opération"),
                           {QStringLiteral("Rubrique"), QStringLiteral("Valeur")},
                           factRows(run) + controltotals::sheetRows(
                                               controltotals::ofRun(run, periods.counts())));
            QList<QVariantList> counts;
            for (const auto &[value, lines] : periods.counts())
                counts << QVariantList{value, lines};
            xlsx->addSheet(QStringLiteral("Par periodeIntegre"),
                           {QStringLiteral("periodeIntegre"), QStringLiteral("Lignes")}, counts);
            xlsx->commit();
            done << QStringLiteral("%1 ligne(s) de l'opération n° %2 exportée(s) en XLSX %3.")
                        .arg(count)
                        .arg(id)
                        .arg(xlsx->destination());
        }
        if (pdf) {
            // The journal's signed checkpoint on the day of printing pins
            // its state then; a journal before schema 3, its head.
            QString chain;
            // Three cases: a signing journal gives its checkpoint with count, key and head; one
            // that is chained but does not sign gives only the head; one without a chain leaves
            // the text empty.
            if (trace.signs()) {
                const journal::Checkpoint signed_ = journal::currentCheckpoint(departement, trace);
                chain = QStringLiteral("Point de contrôle du journal : %1 événement(s), clé "
                                       "%2\nTête : %3")
                            .arg(signed_.events)
                            .arg(signed_.fingerprint, signed_.head);
            } else if (trace.chained()) {
                chain = headText(journal::head(departement, trace));
            }
            const runreport::Input report{
                run, trace.keyColumns, {}, chain, QDateTime::currentDateTime()};
            // The items are not held in the report: writePdf() is given a function that reads them
            // from the journal and passes them on one by one, so a large run is not loaded whole.
            // The ExportFile goes along too, and no commit() follows here as it does for the other
            // two files.
            const runreport::Written written = runreport::writePdf(
                report,
                [&](const std::function<void(const journal::Item &)> &each) {
                    journal::forEachItem(departement, trace, id, each);
                },
                *pdf);
            done << QStringLiteral("Rapport de l'opération n° %1 (%2 page(s), %3 ligne(s)) "
                                   "écrit %4.")
                        .arg(id)
                        .arg(written.pages)
                        .arg(written.items)
                        .arg(pdf->destination());
        }
        // Standard output carries the CSV alone.
        for (const QString &text : std::as_const(done)) {
            // With the CSV on standard output, even one message there would end up as a stray line
            // in the data, so the messages move to the error output.
            if (csv && csv->toStandardOutput())
                output.err(text);
            else
                output.out(text);
        }
        return kSuccess;
    }
    output.out(runSummary(run));
    for (const QString &text : controltotals::lines(controltotals::ofRun(run, items)))
        output.out(QStringLiteral("  ") + text);
    // The summary and totals are already printed, so a run that changed nothing still shows its
    // facts and ends as a success.
    if (items.isEmpty()) {
        output.out(QStringLiteral("Aucune ligne modifiée par cette opération."));
        return kSuccess;
    }
    QList<QStringList> rows{header};
    for (const journal::Item &item : items)
        rows << runtext::itemTexts(item, trace.keyColumns, dates::toListingText);
    output.out(QString());
    output.out(table(rows));
    return kSuccess;
}

// Serves undo twice: for the lines the preview expects to leave alone, and for those the undo
// really left.
void printSkipped(Output &output, const QList<journal::Item> &skipped)
{
    for (const journal::Item &item : skipped) {
        output.out(QStringLiteral("  ignorée : clé %1 (Requisition %2) : %3")
                       .arg(item.key.join(QStringLiteral(", ")), item.requisition,
                            journal::skipReason(item)));
    }
}

} // namespace

int journalCreate(const CommandLine &line, Output &output)
{
    return create(line, output);
}

int journalList(const CommandLine &line, Output &output)
{
    return list(line, output);
}

int journalShow(const CommandLine &line, Output &output)
{
    return show(line, output);
}

int journalVerify(const CommandLine &line, Output &output)
{
    return verify(line, output);
}

int journalCheckpoint(const CommandLine &line, Output &output)
{
    return checkpointCommand(line, output);
}

int journalTrust(const CommandLine &line, Output &output)
{
    return trustCommand(line, output);
}

// Undoes one run after showing what that will do. The number and the need for --yes are settled
// before the database is opened; the journal is then opened for writing and the witness consulted.
// journal::undo() calls `confirm` with its preview, and declining makes it return nothing.
int undoCommand(const CommandLine &line, Output &output)
{
    const qint64 id = runId(line, QStringLiteral("undo"));
    const bool yes = line.hasFlag(QStringLiteral("yes"));
    if (!yes && !terminal::stdinIsTerminal()) {
        throw Error(QStringLiteral("Sans terminal pour la confirmation, donnez --yes pour annuler "
                                   "l'opération n° %1 : rien n'a été modifié")
                        .arg(id));
    }
    TAdsConnection departement;
    const journal::Journal trace = openJournal(departement, Access::Write);
    if (!witnessHolds(departement, trace, output))
        return kNotIntact;
    // The preview is printed even with --yes, so an unattended run leaves a record of what was
    // about to change. The number of lines to clear is what remains after the skipped ones: 40
    // items with 3 skipped announce 37 cleared and 3 ignored.
    const auto confirm = [&](const journal::Run &run, const journal::UndoPreview &preview) {
        const QList<journal::Item> &skipped = preview.skipped;
        output.out(QStringLiteral("Opération n° %1 du %2 par %3 : période %4, date de "
                                  "facturation %5.\n%6 ligne(s) seront remises à vide (date de "
                                  "facturation NULL), %7 ignorée(s).")
                       .arg(run.id)
                       .arg(runtext::utc(run.atUtc), run.user, run.facts.annee,
                            dates::toListingText(run.facts.datefin))
                       .arg(preview.items - skipped.size())
                       .arg(skipped.size()));
        printSkipped(output, skipped);
        if (yes)
            return true;
        const std::optional<QString> answer = terminal::readAnswerLine(
            QStringLiteral("Tapez « oui » pour annuler l'opération n° %1 : ").arg(run.id));
        return answer && answer->trimmed() == QLatin1String("oui");
    };
    // The last argument tells undo() whether `confirm` may wait for someone at the keyboard or
    // answers at once. It must agree with the `yes` captured by the lambda.
    const std::optional<journal::UndoOutcome> outcome =
        journal::undo(departement, trace, id, confirm,
                      yes ? journal::Confirmation::Given : journal::Confirmation::Asks);
    if (!outcome) {
        output.out(QStringLiteral("Annulation abandonnée : rien n'a été modifié."));
        return kFailure;
    }
    // These figures come from the outcome and not from the preview, so they tell what was done
    // even if the two differ.
    output.out(QStringLiteral("Opération n° %1 annulée : %2 ligne(s) remise(s) à vide, %3 "
                              "ignorée(s).")
                   .arg(id)
                   .arg(outcome->restored)
                   .arg(outcome->skipped.size()));
    printSkipped(output, outcome->skipped);
    return kSuccess;
}

// One line on the journal's state. Works on the connection as received, without setting the alias,
// so the caller must have done that. A missing journal is an ordinary answer and not an error;
// requireUsable() has to pass before the journal is described as present.
QString journalState(TAdsConnection &departement)
{
    const std::optional<journal::Journal> found = journal::find(departement);
    if (!found)
        return QStringLiteral("absent : les opérations ne sont pas tracées");
    journal::requireUsable(departement, *found);
    return QStringLiteral("présent, schéma %1, lignes nommées par %2")
        .arg(found->schemaVersion)
        .arg(found->keyColumns.join(QStringLiteral(", ")));
}

// Recomputes the chain for a one-line answer. No journal means nothing to check and returns
// normally, but an unchained journal or a broken chain throws, so a caller that only prints the
// text cannot take either for a good result. The witness is not consulted, unlike in verify().
QString chainState(TAdsConnection &departement)
{
    const std::optional<journal::Journal> found = journal::find(departement);
    if (!found)
        return QStringLiteral("pas de journal, rien à vérifier");
    if (!found->chained())
        throw Error(chainHint(*found));
    const journal::Verification verification = journal::verify(departement, *found);
    if (!verification.intact)
        throw Error(QStringLiteral("Chaîne rompue : ") + verification.finding);
    return QStringLiteral("intacte, tête %1").arg(headText(verification.head));
}

} // namespace admin
