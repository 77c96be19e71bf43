#include "bench/reference.h"

#include "bench/bench_data.h"
#include "data/error.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

namespace bench {

namespace {

QString sqlText(QString text)
{
    text.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

QString day(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd"));
}

// The statements of the run, as the tool sends them, with the values it
// binds written in: S is read from the data by the same two queries.
QString script(bool postgres)
{
    const QString end = day(selectedEnd()) + QStringLiteral(" 23:59:59.997");
    const QString endValue =
        postgres ? QStringLiteral("TIMESTAMP '%1'").arg(end) : QStringLiteral("'%1'").arg(end);
    const QString dateValue = postgres ? QStringLiteral("DATE '%1'") : QStringLiteral("'%1'");
    const QString widenedStart =
        postgres ? QStringLiteral("s - 365") : QStringLiteral("date(s, '-365 days')");
    return QStringLiteral(
               "CREATE TEMPORARY TABLE bench_window AS SELECT COALESCE((select DateDebut\n"
               "From Periodes \n"
               "where Annee = (select substring(min(periodeIntegre),3,4) as periode\n"
               "from SVendus\n"
               "Where DateFacturation is null)), %1) AS s;\n"
               "CREATE TEMPORARY TABLE \"#PathoClose\" ( AccessNumber Char( 10 ));\n"
               "Create Index \"AccessNumber\" on \"#PathoClose\"( AccessNumber );\n"
               "INSERT INTO \"#PathoClose\" (AccessNumber) select Distinct AccessNumber\n"
               "from subrequests_VN\n"
               "where SubReqStatusDate >= (SELECT s FROM bench_window) and SubReqStatusDate <= "
               "%2\n"
               "and SubReqStatus = 14;\n"
               "%4"
               "INSERT INTO \"#PathoClose\" (AccessNumber) SELECT Distinct T1.AccessNumber\n"
               "FROM subrequests_VN T1, Specimens T10, Blocks T9, Stains T4\n"
               "WHERE T1.SubReqNumber = T10.SubReqNumber\n"
               "AND T9.SpecNum = T10.Specnum\n"
               "AND T9.BlockNum = T4.BlockNum\n"
               "AND SubReqStatus = 14\n"
               "AND SubReqStatusDate >= (SELECT %3 FROM bench_window) and SubReqStatusDate <= "
               "%2\n"
               "AND T4.StainDate > T1.SubReqStatusDate;\n"
               "%5"
               "Update SVendus\n"
               "Set DateFacturation = %6\n"
               "Where Requisition in (Select AccessNumber\n"
               "\t\tFROM \"#PathoClose\")\n"
               "AND DateFacturation IS NULL;\n"
               "%7")
        .arg(dateValue.arg(day(selectedStart())), endValue, widenedStart,
             postgres ? QString() : QStringLiteral("SELECT 'found=' || changes();\n"),
             postgres ? QString() : QStringLiteral("SELECT 'found=' || changes();\n"),
             dateValue.arg(day(selectedEnd())),
             postgres ? QString() : QStringLiteral("SELECT 'adjusted=' || changes();\n"));
}

ReferenceResult runShell(const QString &program, const QStringList &arguments,
                         const QByteArray &input, const QRegularExpression &foundLine,
                         const QRegularExpression &adjustedLine)
{
    QProcess shell;
    shell.setProgram(program);
    shell.setArguments(arguments);
    QElapsedTimer clock;
    clock.start();
    shell.start();
    if (!shell.waitForStarted())
        throw Error(QStringLiteral("%1 ne démarre pas : %2").arg(program, shell.errorString()));
    shell.write(input);
    shell.closeWriteChannel();
    if (!shell.waitForFinished(-1))
        throw Error(QStringLiteral("%1 : %2").arg(program, shell.errorString()));
    ReferenceResult result;
    result.ms = double(clock.nsecsElapsed()) / 1e6;
    const QString out = QString::fromUtf8(shell.readAllStandardOutput());
    if (shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0) {
        throw Error(QStringLiteral("%1 a échoué (%2) : %3")
                        .arg(program)
                        .arg(shell.exitCode())
                        .arg(QString::fromUtf8(shell.readAllStandardError()).trimmed()));
    }
    result.found = 0;
    for (auto it = foundLine.globalMatch(out); it.hasNext();)
        result.found += it.next().captured(1).toLongLong();
    const QRegularExpressionMatch adjusted = adjustedLine.match(out);
    if (!adjusted.hasMatch())
        throw Error(
            QStringLiteral("%1 : pas de compte des lignes ajustées dans\n%2").arg(program, out));
    result.adjusted = adjusted.captured(1).toLongLong();
    return result;
}

} // namespace

ReferenceResult runSqliteReference(const SqliteFiles &files)
{
    const QString attach = QStringLiteral("ATTACH DATABASE %1 AS general;\n"
                                          "ATTACH DATABASE %2 AS pathologie;\n")
                               .arg(sqlText(files.general), sqlText(files.pathologie));
    return runShell(
        QStringLiteral("sqlite3"),
        {QStringLiteral("-batch"), QStringLiteral("-bail"), files.departement},
        (attach + script(false)).toUtf8(),
        QRegularExpression(QStringLiteral("^found=(\\d+)$"), QRegularExpression::MultilineOption),
        QRegularExpression(QStringLiteral("^adjusted=(\\d+)$"),
                           QRegularExpression::MultilineOption));
}

ReferenceResult runPostgresReference(const QString &host, int port, const QString &user,
                                     const QString &database)
{
    return runShell(
        QStringLiteral("psql"),
        {QStringLiteral("-X"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
         QStringLiteral("-h"), host, QStringLiteral("-p"), QString::number(port),
         QStringLiteral("-U"), user, QStringLiteral("-d"), database},
        script(true).toUtf8(),
        QRegularExpression(QStringLiteral("^INSERT 0 (\\d+)$"),
                           QRegularExpression::MultilineOption),
        QRegularExpression(QStringLiteral("^UPDATE (\\d+)$"), QRegularExpression::MultilineOption));
}

} // namespace bench
