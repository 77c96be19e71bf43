#include "tools/journal_commands.h"

#include "correction/journal.h"
#include "correction/journal_chain.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "tools/admin_commands.h"
#include "tools/command_line.h"
#include "tools/control_totals.h"
#include "tools/csv_writer.h"
#include "tools/export_file.h"
#include "tools/run_report.h"
#include "tools/run_text.h"
#include "tools/terminal_input.h"
#include "tools/xlsx_writer.h"

#include <optional>
#include <QVariant>

namespace admin {

namespace {

journal::Journal requireJournal(TAdsConnection &departement)
{
    const std::optional<journal::Journal> found = journal::find(departement);
    if (!found) {
        throw Error(QStringLiteral("La base de l'alias « BM » n'a pas de journal : les opérations "
                                   "ne sont pas tracées (créez-le avec « cfp-admin journal "
                                   "create »)"));
    }
    return *found;
}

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
    if (head.events == 0)
        return QStringLiteral("vide (aucun événement)");
    return QStringLiteral("%1 (%2 événement(s))")
        .arg(journal::chain::shortForm(head.hash))
        .arg(head.events);
}

QString chainHint(const journal::Journal &trace)
{
    return QStringLiteral("Il est au schéma %1, sans chaîne d'empreintes : « cfp-admin journal "
                          "create --upgrade » le met à niveau et l'enchaîne.")
        .arg(trace.schemaVersion);
}

int create(const CommandLine &line, Output &output)
{
    const bool chain = line.hasFlag(QStringLiteral("upgrade"));
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const std::optional<journal::Journal> existing = journal::find(departement);
    if (chain && !existing) {
        throw Error(QStringLiteral("La base de l'alias « BM » n'a pas de journal des opérations "
                                   "à mettre à niveau : « cfp-admin journal create » le crée"));
    }
    if (existing) {
        // A journal of an earlier version is brought up to date; one that is
        // already is refused as it stands.
        const journal::Upgrade upgraded = journal::upgrade(departement, chain);
        if (!upgraded.widened.isEmpty()) {
            output.out(QStringLiteral("Le journal des opérations existe déjà dans la base de "
                                      "l'alias « BM » (schéma %1) : ses colonnes %2 de "
                                      "CfpJournalItem ont été élargies (type text) pour tenir "
                                      "toutes les valeurs de SVendus ; rien d'autre n'a été "
                                      "modifié.")
                           .arg(existing->schemaVersion)
                           .arg(upgraded.widened.join(QStringLiteral(", "))));
        }
        if (upgraded.chained >= 0) {
            const journal::Journal now = *journal::find(departement);
            const journal::ChainHead head = journal::head(departement, now);
            output.out(QStringLiteral("Journal des opérations mis à niveau du schéma %1 au schéma "
                                      "%2, en une transaction : %3 événement(s) (opérations et "
                                      "annulations) enchaînés tels qu'ils sont aujourd'hui, tête "
                                      "de la chaîne %4.")
                           .arg(existing->schemaVersion)
                           .arg(now.schemaVersion)
                           .arg(upgraded.chained)
                           .arg(headText(head)));
        } else if (chain && upgraded.widened.isEmpty()) {
            output.out(QStringLiteral("Le journal des opérations est déjà au schéma %1, enchaîné : "
                                      "rien n'a été modifié.")
                           .arg(existing->schemaVersion));
        }
        if (chain || !upgraded.widened.isEmpty()) {
            if (!chain && !existing->chained())
                output.out(chainHint(*existing));
            return kSuccess;
        }
        if (!existing->chained()) {
            throw Error(QStringLiteral("Le journal des opérations existe déjà dans la base de "
                                       "l'alias « BM » : rien n'a été modifié. ") +
                        chainHint(*existing));
        }
    }
    const journal::Journal created = journal::create(departement);
    output.out(QStringLiteral("Journal des opérations créé dans la base de l'alias « BM » "
                              "(tables CfpJournal, CfpJournalRun et CfpJournalItem, schéma %1) : "
                              "les lignes de SVendus y sont nommées par %2.")
                   .arg(created.schemaVersion)
                   .arg(created.keyColumns.join(QStringLiteral(", "))));
    return kSuccess;
}

int list(const CommandLine & /*line*/, Output &output)
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = requireJournal(departement);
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

int verify(const CommandLine & /*line*/, Output &output)
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = requireJournal(departement);
    const journal::Verification verification = journal::verify(departement, trace);
    if (!verification.intact) {
        output.out(QStringLiteral("Chaîne du journal rompue : ") + verification.finding + '.');
        return kNotIntact;
    }
    output.out(QStringLiteral("Chaîne du journal intacte : tête %1, empreinte complète %2.")
                   .arg(headText(verification.head), verification.head.hash.isEmpty()
                                                         ? QStringLiteral("aucune")
                                                         : verification.head.hash));
    if (verification.head.chainedAtUpgrade > 0) {
        output.out(QStringLiteral("Les %1 premier(s) événement(s) ont été enchaînés lors de la "
                                  "mise à niveau du %2 : la chaîne ne dit rien de leur état "
                                  "avant ce moment.")
                       .arg(verification.head.chainedAtUpgrade)
                       .arg(verification.head.upgradedAtUtc));
    }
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
    if (run.undo) {
        rows << QVariantList{QStringLiteral("Annulée le (UTC)"), run.undo->atUtc}
             << QVariantList{QStringLiteral("Annulée par"), run.undo->user}
             << QVariantList{QStringLiteral("Annulée sur le poste"), run.undo->machine}
             << QVariantList{QStringLiteral("Lignes remises à vide"), run.undo->restored}
             << QVariantList{QStringLiteral("Lignes ignorées par l'annulation"), run.undo->skipped};
    }
    return rows;
}

int show(const CommandLine &line, Output &output)
{
    const qint64 id = runId(line, QStringLiteral("journal show"));
    if (line.options.contains(QStringLiteral("csv")) &&
        line.options.value(QStringLiteral("csv")).trimmed().isEmpty())
        throw UsageError(QStringLiteral("--csv attend un nom de fichier"));
    const QString pdfFile = binaryFile(line, QStringLiteral("pdf"), QStringLiteral("PDF"));
    const QString xlsxFile = binaryFile(line, QStringLiteral("xlsx"), QStringLiteral("XLSX"));
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = requireJournal(departement);
    const journal::Run run = journal::run(departement, trace, id);
    const QList<journal::Item> items = journal::items(departement, trace, id);

    const QStringList header = runtext::itemHeader(trace.keyColumns);
    const bool toCsv = line.options.contains(QStringLiteral("csv"));
    if (toCsv || !pdfFile.isEmpty() || !xlsxFile.isEmpty()) {
        // Every target is checked before any file is written.
        std::optional<CsvWriter> csv;
        if (toCsv)
            csv.emplace(line.options.value(QStringLiteral("csv")), header);
        std::optional<XlsxWriter> xlsx;
        if (!xlsxFile.isEmpty())
            xlsx.emplace(xlsxFile);
        std::optional<ExportFile> pdf;
        if (!pdfFile.isEmpty())
            pdf.emplace(pdfFile, QStringLiteral("PDF"));
        QStringList done;
        if (csv) {
            for (const journal::Item &item : items)
                csv->addRow(runtext::itemTexts(item, trace.keyColumns, dates::toIsoText));
            csv->commit();
            done << QStringLiteral("%1 ligne(s) de l'opération n° %2 exportée(s) %3.")
                        .arg(items.size())
                        .arg(id)
                        .arg(csv->destination());
        }
        if (xlsx) {
            QList<QVariantList> rows;
            for (const journal::Item &item : items)
                rows << runtext::itemCells(item, trace.keyColumns);
            xlsx->addSheet(QStringLiteral("Lignes"), header, rows);
            xlsx->addSheet(
                QStringLiteral("Opération"), {QStringLiteral("Rubrique"), QStringLiteral("Valeur")},
                factRows(run) + controltotals::sheetRows(controltotals::ofRun(run, items)));
            QList<QVariantList> counts;
            for (const auto &[value, count] : runreport::countsByPeriod(items))
                counts << QVariantList{value, count};
            xlsx->addSheet(QStringLiteral("Par periodeIntegre"),
                           {QStringLiteral("periodeIntegre"), QStringLiteral("Lignes")}, counts);
            xlsx->commit();
            done << QStringLiteral("%1 ligne(s) de l'opération n° %2 exportée(s) en XLSX %3.")
                        .arg(items.size())
                        .arg(id)
                        .arg(xlsx->destination());
        }
        if (pdf) {
            // The journal's head on the day of printing pins its state then.
            const QString chain =
                trace.chained() ? headText(journal::head(departement, trace)) : QString();
            runreport::Input report{run, trace.keyColumns, items, chain,
                                    QDateTime::currentDateTime()};
            const int pages = runreport::writePdf(report, *pdf);
            done << QStringLiteral("Rapport de l'opération n° %1 (%2 page(s), %3 ligne(s)) "
                                   "écrit %4.")
                        .arg(id)
                        .arg(pages)
                        .arg(items.size())
                        .arg(pdf->destination());
        }
        // Standard output carries the CSV alone.
        for (const QString &text : std::as_const(done)) {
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
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = requireJournal(departement);
    const auto confirm = [&](const journal::Run &run, const QList<journal::Item> &items) {
        QList<journal::Item> skipped;
        for (const journal::Item &item : items) {
            if (!journal::skipReason(item).isEmpty())
                skipped << item;
        }
        output.out(QStringLiteral("Opération n° %1 du %2 par %3 : période %4, date de "
                                  "facturation %5.\n%6 ligne(s) seront remises à vide (date de "
                                  "facturation NULL), %7 ignorée(s).")
                       .arg(run.id)
                       .arg(runtext::utc(run.atUtc), run.user, run.facts.annee,
                            dates::toListingText(run.facts.datefin))
                       .arg(items.size() - skipped.size())
                       .arg(skipped.size()));
        printSkipped(output, skipped);
        if (yes)
            return true;
        const std::optional<QString> answer = terminal::readAnswerLine(
            QStringLiteral("Tapez « oui » pour annuler l'opération n° %1 : ").arg(run.id));
        return answer && answer->trimmed() == QLatin1String("oui");
    };
    const std::optional<journal::UndoOutcome> outcome =
        journal::undo(departement, trace, id, confirm);
    if (!outcome) {
        output.out(QStringLiteral("Annulation abandonnée : rien n'a été modifié."));
        return kFailure;
    }
    output.out(QStringLiteral("Opération n° %1 annulée : %2 ligne(s) remise(s) à vide, %3 "
                              "ignorée(s).")
                   .arg(id)
                   .arg(outcome->restored)
                   .arg(outcome->skipped.size()));
    printSkipped(output, outcome->skipped);
    return kSuccess;
}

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
