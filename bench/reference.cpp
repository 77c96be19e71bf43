#include "bench/reference.h"

#include "bench/bench_data.h"
#include "data/common/error.h"
#include "data/schema/journal_schema.h"
#include "tests/support/test_connection.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QVector>

namespace bench {

namespace {

QString day(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd"));
}

// One statement of the script; `phase` names the figure its time goes to.
struct Step {
    QString phase;
    QString sql;
    QString end = QStringLiteral(";");
};

// The run journal's work around the update, for SVendus' key NoVente, in
// one transaction, as the engine's shell best does it. The tool
// (correction/journal/update.cpp) writes the run row, runs the update with the
// items written by the engine (on PostgreSQL the update's RETURNING feeding
// the insert in one statement, on SQLite a temporary trigger), each with
// its digest, then moves the chain's head. The shell has no digests: on
// PostgreSQL the update's RETURNING feeds the insert in one statement;
// SQLite's RETURNING cannot feed an insert, so a trigger inserts each row
// as the update changes it (RETURNING rows written out by the shell and
// read back as INSERTs took three times as long at 1M). Then the run row
// gets its count.
QVector<Step> journaledUpdate(bool postgres, const QString &updateText, const QString &endValue,
                              const QString &windowStart, const QString &widenedStart,
                              const QString &dateValue)
{
    const QString found = QStringLiteral("(SELECT count(*) FROM \"#PathoClose\")");
    // The run and its items as a journal of schema 1 holds them (no digests,
    // no search counts): the columns of that schema never change, so the
    // values written below stay in their order.
    const auto columns = [](journalschema::Table table) {
        return journalschema::columnNames(table, 1, journalschema::kWritten)
            .join(QStringLiteral(", "));
    };
    const QString runRow =
        "INSERT INTO CfpJournalRun (" + columns(journalschema::Table::Run) + ")\nVALUES (" +
        (postgres ? QStringLiteral("now() AT TIME ZONE 'UTC'")
                  : QStringLiteral("strftime('%Y-%m-%d %H:%M:%f', 'now')")) +
        ", 'bench', 'bench', 'bench', '0713', " + dateValue + ", " + windowStart + ", " + endValue +
        ", " + widenedStart + ", " + found + ", " + found + ", -1)";
    const QString items =
        "INSERT INTO CfpJournalItem (" + columns(journalschema::Table::Item) + ")";
    const QString update = QStringLiteral("update");
    QVector<Step> script;
    if (postgres) {
        script << Step{update, QStringLiteral("BEGIN")}
               << Step{update, runRow + QStringLiteral("\nRETURNING RunId AS run_id"),
                       QStringLiteral(" \\gset")}
               << Step{update,
                       "WITH u AS (" + updateText +
                           "\nRETURNING CAST(NoVente AS text) AS k1, '' AS k2, '' AS k3, '' AS "
                           "k4, CAST(Requisition AS text) AS Requisition, CAST(periodeIntegre AS "
                           "text) AS periodeIntegre, DateFacturation)\n" +
                           items +
                           "\nSELECT r.RunId, u.k1, u.k2, u.k3, u.k4, u.Requisition, "
                           "u.periodeIntegre, u.DateFacturation\nFROM u, CfpJournalRun r\n"
                           "WHERE r.RunId = :run_id",
                       QStringLiteral(";\n\\set adjusted :ROW_COUNT\n\\echo adjusted=:adjusted")}
               << Step{update, QStringLiteral("UPDATE CfpJournalRun SET Adjusted = :adjusted WHERE "
                                              "RunId = :run_id")}
               << Step{update, QStringLiteral("COMMIT")};
        return script;
    }
    script << Step{update, QStringLiteral("BEGIN IMMEDIATE")} << Step{update, runRow}
           << Step{update,
                   "CREATE TEMPORARY TRIGGER bench_journal AFTER UPDATE OF DateFacturation ON "
                   "main.SVendus\nBEGIN\n  " +
                       items +
                       "\n  VALUES ((SELECT max(RunId) FROM CfpJournalRun), CAST(NEW.NoVente AS "
                       "text), '', '', '', NEW.Requisition, NEW.periodeIntegre, "
                       "NEW.DateFacturation);\nEND"}
           << Step{update, updateText} // Still the update's count and the run row's number here.
           << Step{update, QStringLiteral("UPDATE CfpJournalRun SET Adjusted = changes() WHERE "
                                          "RunId = last_insert_rowid()")}
           << Step{QString(), QStringLiteral("SELECT 'adjusted=' || Adjusted FROM CfpJournalRun "
                                             "WHERE RunId = last_insert_rowid()")}
           << Step{update, QStringLiteral("COMMIT")};
    return script;
}

// The statements of the run, as the tool sends them, with the values it
// binds written in: S is read from the data by the same two queries. With
// `journaled`, the update records its rows in the run journal.
QVector<Step> steps(bool postgres, bool journaled)
{
    const QString end = day(selectedEnd()) + QStringLiteral(" 23:59:59.997");
    const QString endValue = postgres ? "TIMESTAMP '" + end + "'" : "'" + end + "'";
    const auto dateValue = [&](const QDate &date) {
        return postgres ? "DATE '" + day(date) + "'" : "'" + day(date) + "'";
    };
    // S from the earliest unbilled period, as QGetPeriodeSVendus and
    // QGetFirstDayPeriodSVendus read it. psql keeps it in variables, so that
    // the searches get it as the tool binds it: a value the planner sees.
    const QString start = "COALESCE((select DateDebut\n"
                          "From Periodes \n"
                          "where Annee = (select substring(min(periodeIntegre),3,4) as periode\n"
                          "from SVendus\n"
                          "Where DateFacturation is null)), " +
                          dateValue(selectedStart()) + ")";
    const QString windowStart =
        postgres ? QStringLiteral(":'s'") : QStringLiteral("(SELECT s FROM bench_window)");
    const QString widenedStart = postgres ? QStringLiteral(":'s2'")
                                          : QStringLiteral("(SELECT date(s, '-365 days') FROM "
                                                           "bench_window)");
    QVector<Step> script;
    if (postgres) {
        script << Step{QStringLiteral("prelude"),
                       "SELECT s, s - 365 AS s2 FROM (SELECT " + start + " AS s) w",
                       QStringLiteral(" \\gset")};
    } else {
        script << Step{QStringLiteral("prelude"),
                       "CREATE TEMPORARY TABLE bench_window AS SELECT " + start + " AS s"};
    }
    // The table filled in one statement and indexed afterwards, as a shell
    // does it at best; duplicates kept, as the transfer keeps them.
    script << Step{QStringLiteral("search"),
                   "CREATE TEMPORARY TABLE \"#PathoClose\" AS\n"
                   "select AccessNumber FROM (select Distinct AccessNumber\n"
                   "from subrequests_VN\n"
                   "where SubReqStatusDate >= " +
                       windowStart + " and SubReqStatusDate <= " + endValue +
                       "\nand SubReqStatus = 14\n) q1\n"
                       "UNION ALL\n"
                       "select AccessNumber FROM (SELECT Distinct T1.AccessNumber\n"
                       "FROM subrequests_VN T1, Specimens T10, Blocks T9, Stains T4\n"
                       "WHERE T1.SubReqNumber = T10.SubReqNumber\n"
                       "AND T9.SpecNum = T10.Specnum\n"
                       "AND T9.BlockNum = T4.BlockNum\n"
                       "AND SubReqStatus = 14\n"
                       "AND SubReqStatusDate >= " +
                       widenedStart + " and SubReqStatusDate <= " + endValue +
                       "\nAND T4.StainDate > T1.SubReqStatusDate) q2"};
    if (!postgres) {
        // SQLite's shell reports rows only when asked.
        script << Step{QString(), QStringLiteral("SELECT 'found=' || count(*) FROM "
                                                 "\"#PathoClose\"")};
    }
    script << Step{QStringLiteral("index"), QStringLiteral("Create Index \"AccessNumber\" on "
                                                           "\"#PathoClose\"( AccessNumber )")};
    const QString update = "Update SVendus\n"
                           "Set DateFacturation = " +
                           dateValue(selectedEnd()) +
                           "\n"
                           "Where Requisition in (Select AccessNumber\n"
                           "\t\tFROM \"#PathoClose\")\n"
                           "AND DateFacturation IS NULL";
    if (journaled) {
        return script + journaledUpdate(postgres, update, endValue, windowStart, widenedStart,
                                        dateValue(selectedEnd()));
    }
    script << Step{QStringLiteral("update"), update};
    if (!postgres)
        script << Step{QString(), QStringLiteral("SELECT 'adjusted=' || changes()")};
    return script;
}

QString scriptText(const QVector<Step> &script)
{
    QString text;
    for (const Step &step : script)
        text += step.sql + step.end + QLatin1Char('\n');
    return text;
}

struct Shell {
    QString program;
    QStringList arguments;
    QString preamble;         // before the timed statements
    int untimedStatements;    // statements of the preamble that print a time
    QRegularExpression time;  // a statement's time in milliseconds or seconds
    double timeUnitMs;        // what one unit of `time` is in milliseconds
    QRegularExpression found; // rows inserted, one match per search
    QRegularExpression adjusted;
};

ReferenceResult runShell(const Shell &shell, const QVector<Step> &script)
{
    QProcess process;
    process.setProgram(shell.program);
    process.setArguments(shell.arguments);
    QElapsedTimer clock;
    clock.start();
    process.start();
    if (!process.waitForStarted())
        throw Error(
            QStringLiteral("%1 ne démarre pas : %2").arg(shell.program, process.errorString()));
    process.write((shell.preamble + scriptText(script)).toUtf8());
    process.closeWriteChannel();
    if (!process.waitForFinished(-1))
        throw Error(QStringLiteral("%1 : %2").arg(shell.program, process.errorString()));
    ReferenceResult result;
    result.ms = double(clock.nsecsElapsed()) / 1e6;
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw Error(QStringLiteral("%1 a échoué (%2) : %3")
                        .arg(shell.program)
                        .arg(process.exitCode())
                        .arg(QString::fromUtf8(process.readAllStandardError()).trimmed()));
    }
    result.found = 0;
    for (auto it = shell.found.globalMatch(out); it.hasNext();)
        result.found += it.next().captured(1).toLongLong();
    const QRegularExpressionMatch adjusted = shell.adjusted.match(out);
    if (!adjusted.hasMatch()) {
        throw Error(QStringLiteral("%1 : pas de compte des lignes ajustées dans\n%2")
                        .arg(shell.program, out));
    }
    result.adjusted = adjusted.captured(1).toLongLong();

    int index = -shell.untimedStatements;
    for (auto it = shell.time.globalMatch(out); it.hasNext(); ++index) {
        const double ms = it.next().captured(1).toDouble() * shell.timeUnitMs;
        if (index >= 0 && index < script.size() && !script[index].phase.isEmpty())
            result.phaseMs[script[index].phase] += ms;
    }
    return result;
}

QRegularExpression lines(const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::MultilineOption);
}

} // namespace

ReferenceResult runSqliteReference(const SqliteFiles &files, bool journaled)
{
    const Shell shell{
        QStringLiteral("sqlite3"),
        {QStringLiteral("-batch"), QStringLiteral("-bail"), files.departement},
        ".timer on\nATTACH DATABASE " + testsupport::sqlLiteral(files.general) +
            " AS general;\nATTACH DATABASE " + testsupport::sqlLiteral(files.pathologie) +
            " AS pathologie;\n",
        2,
        lines(QStringLiteral("^Run Time: real ([0-9.]+)")),
        1000.0,
        lines(QStringLiteral("^found=(\\d+)$")),
        lines(QStringLiteral("^adjusted=(\\d+)$")),
    };
    return runShell(shell, steps(false, journaled));
}

ReferenceResult runPostgresReference(const QString &host, int port, const QString &user,
                                     const QString &database, bool journaled)
{
    const Shell shell{
        QStringLiteral("psql"),
        {QStringLiteral("-X"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
         QStringLiteral("-h"), host, QStringLiteral("-p"), QString::number(port),
         QStringLiteral("-U"), user, QStringLiteral("-d"), database},
        QStringLiteral("\\timing on\n"),
        0,
        lines(QStringLiteral("^Time: ([0-9.]+) ms")),
        1.0,
        lines(QStringLiteral("^SELECT (\\d+)$")),
        // The journaled update's count is the insert's, echoed by the script.
        lines(journaled ? QStringLiteral("^adjusted=(\\d+)$") : QStringLiteral("^UPDATE (\\d+)$")),
    };
    return runShell(shell, steps(true, journaled));
}

} // namespace bench
