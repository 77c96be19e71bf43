// cfp-bench: the whole correction run in the real window against the same
// work done by the engine's own shell, on generated data of several sizes.
//
//   cfp-bench [--sizes 10000,100000,1000000] [--runs 3] [--engines sqlite,postgresql]
//             [--cache DIR] [--seed 1] [--journal]
//
// PostgreSQL runs when CFP_TEST_PG_HOST/PORT/USER name a server (bench/run
// starts a throwaway one). Figures go to standard output one a line
// (name=value), medians of the runs; the last line is ratio=<tool time /
// shell time> for SQLite at the largest size. Progress goes to standard
// error. With --journal, each configuration also runs with the run journal
// (window and shell), its figures named <engine>.<size>.journaled.*.

#include "bench/admin_run.h"
#include "bench/bench_data.h"
#include "bench/preview_run.h"
#include "bench/reference.h"
#include "bench/window_run.h"
#include "correction/journal.h"
#include "correction/journal/witness.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tools/settings_writer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>
#include <unistd.h>

namespace {

using bench::DataShape;
using bench::Expected;

constexpr auto kSetupAlias = "BenchSetup";
constexpr auto kPathoUser = "cfpbench";
// Every run works on a fresh database of this name (PostgreSQL).
constexpr auto kRunDatabase = "cfpb_run";
constexpr auto kTemplateDatabase = "cfpb_departement";
// How long the locked run holds the pathology database once the search starts.
constexpr int kHoldMs = 3000;

void progress(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
}

QString randomSecret()
{
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                          bytes.size() / int(sizeof(quint32)));
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

double median(QVector<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Superuser statements on the bench's server; each call has its own
// connection, closed at once, so that a template database is left free.
void execPg(const QString &database, const QString &sql)
{
    const testsupport::TestConnection connection = testsupport::TestConnection::postgres(database);
    // "does not exist, skipping" and the like are no news here.
    connection.exec(QStringLiteral("SET client_min_messages = warning"));
    connection.exec(sql);
}

qint64 countPg(const QString &database, const QString &sql)
{
    return testsupport::TestConnection::postgres(database).scalar(sql).toLongLong();
}

qint64 countSqlite(const QString &file, const QString &sql)
{
    return testsupport::TestConnection::sqlite(file).scalar(sql).toLongLong();
}

void copyFile(const QString &from, const QString &to)
{
    for (const QString &suffix :
         {QString(), QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(to + suffix);
    if (!QFile::copy(from, to))
        throw Error(QStringLiteral("Copie de %1 vers %2 impossible").arg(from, to));
}

// Writes the encrypted settings record into the database of the setup alias.
void writeSettingsRecord(const QString &configIntegPassword, const QString &pathoPassword,
                         const QString &pathoAlias)
{
    TAdsConnection connection;
    connection.AliasName = QString::fromLatin1(kSetupAlias);
    // The tool's own writer, with a cheap key: the run's figures do not
    // include the key derivation.
    settingswriter::writeRecordFields(
        connection, configIntegPassword,
        {{QStringLiteral("Laboratoire"), 1},
         {QStringLiteral("Pathologie"), 2},
         {QStringLiteral("PathoUser"), QString::fromLatin1(kPathoUser)},
         {QStringLiteral("PathoPassword"), pathoPassword},
         {QStringLiteral("PathoAlias"), pathoAlias}},
        /*interactiveCost=*/false);
    connection.disconnect();
}

struct Figures {
    QMap<QString, QVector<double>> values;
    void add(const QString &name, double value) { values[name].append(value); }
    double median(const QString &name) const { return ::median(values.value(name)); }
};

QMap<QString, double> parseFigures(const QByteArray &output)
{
    QMap<QString, double> figures;
    for (const QByteArray &line : output.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            figures.insert(QString::fromUtf8(line.left(eq)), line.mid(eq + 1).toDouble());
    }
    return figures;
}

// Holds the pathology database of a run from another connection until
// released: SQLite BEGIN EXCLUSIVE on the file, a table lock on PostgreSQL.
class PathologyLock {
public:
    PathologyLock(bool postgres, const QString &target)
        : m_connection(postgres ? testsupport::TestConnection::postgres(target)
                                : testsupport::TestConnection::sqlite(target))
    {
        m_connection.execAll(
            postgres ? QStringList{QStringLiteral("BEGIN"),
                                   QStringLiteral("LOCK TABLE subrequests_VN IN ACCESS EXCLUSIVE "
                                                  "MODE")}
                     : QStringList{QStringLiteral("BEGIN EXCLUSIVE")});
    }
    ~PathologyLock() { m_connection.tryExec(QStringLiteral("ROLLBACK")); }
    PathologyLock(const PathologyLock &) = delete;
    PathologyLock &operator=(const PathologyLock &) = delete;

private:
    testsupport::TestConnection m_connection;
};

// The window's run in a process of its own. With `lock`, the pathology
// database is held from before the click until `holdMs` after the search
// has started.
QMap<QString, double> runWindowProcess(std::unique_ptr<PathologyLock> lock = {}, int holdMs = 0)
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QStringLiteral("--window-run")});
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start();
    if (lock && child.waitForStarted()) {
        QByteArray seen;
        while (!seen.contains("searching\n") && child.waitForReadyRead(-1))
            seen += child.peek(child.bytesAvailable());
        QThread::msleep(ulong(holdMs));
        lock.reset();
    }
    if (!child.waitForStarted() || !child.waitForFinished(-1))
        throw Error(QStringLiteral("Exécution de la fenêtre impossible : ") + child.errorString());
    const QByteArray out = child.readAllStandardOutput();
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        throw Error(QStringLiteral("La fenêtre n'a pas terminé l'opération avec succès"));
    return parseFigures(out);
}

// The preview ("--preview-run" FORMAT FILE) or the unbilled-items report
// ("--explain-run" FILE) in a process of its own, as `arguments` say; the
// whole process time is added as process_ms.
QMap<QString, double> runPreviewProcess(const QStringList &arguments)
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments(arguments);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    child.start();
    if (!child.waitForStarted() || !child.waitForFinished(-1))
        throw Error(QStringLiteral("Exécution de la prévisualisation impossible : ") +
                    child.errorString());
    const double processMs = double(clock.nsecsElapsed()) / 1e6;
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        throw Error(QStringLiteral("La prévisualisation a échoué"));
    QMap<QString, double> figures = parseFigures(child.readAllStandardOutput());
    figures.insert(QStringLiteral("process_ms"), processMs);
    return figures;
}

// cfp-admin's command in a process of its own (this program as cfp-admin):
// its time, its peak memory and its exit code (exit=).
QMap<QString, double> runAdminProcess(const QString &folder, const QStringList &arguments)
{
    const QString figuresFile = QDir(folder).filePath(QStringLiteral("admin-figures"));
    QFile::remove(figuresFile);
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments(QStringList{QStringLiteral("--admin-run"), figuresFile} + arguments);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.start();
    if (!child.waitForStarted() || !child.waitForFinished(-1))
        throw Error(QStringLiteral("Exécution de cfp-admin impossible : ") + child.errorString());
    QFile file(figuresFile);
    QMap<QString, double> figures;
    if (file.open(QIODevice::ReadOnly))
        figures = parseFigures(file.readAll());
    figures.insert(QStringLiteral("exit"),
                   child.exitStatus() == QProcess::NormalExit ? double(child.exitCode()) : -1.0);
    return figures;
}

// One configuration's data, as its runs reach it.
struct Site {
    bool postgres = false;
    QString folder;                  // the private configuration folder
    std::function<void()> freshCopy; // the run's database from the untouched one
    std::function<bench::ReferenceResult(bool journaled)> reference;
    std::function<qint64(const QString &)> countRun; // a count on the run's database
    QString pathologyTarget;                         // what the locked run holds
};

// Checks each run against the generator's counts: what it showed and what
// it wrote. A time counts only for a run that passed; any failure makes the
// benchmark's exit code 1.
class RunCheck {
public:
    RunCheck(QString prefix, const Expected &expected, const Site &site)
        : m_prefix(std::move(prefix)), m_expected(expected), m_site(site)
    {
    }

    bool counts(const QString &who, qint64 found, qint64 adjusted)
    {
        if (found == m_expected.found() && adjusted == m_expected.adjusted)
            return true;
        fail(QStringLiteral("%1: found %2 (expected %3), adjusted %4 (expected %5)")
                 .arg(who)
                 .arg(found)
                 .arg(m_expected.found())
                 .arg(adjusted)
                 .arg(m_expected.adjusted));
        return false;
    }

    // The rows the run changed in the database; with `journaled`, its one
    // journal run and an item per row changed too.
    bool written(const QString &who, bool journaled)
    {
        const qint64 stamped = m_site.countRun(
            QStringLiteral("SELECT count(*) FROM SVendus WHERE DateFacturation = '%1'")
                .arg(bench::selectedEnd().toString(QStringLiteral("yyyy-MM-dd"))));
        const qint64 left = m_site.countRun(
            QStringLiteral("SELECT count(*) FROM SVendus WHERE DateFacturation IS NULL"));
        bool right = true;
        if (stamped != m_expected.adjusted || left != m_expected.unbilled - m_expected.adjusted) {
            fail(QStringLiteral("%1: %2 items stamped (expected %3), %4 left unbilled (expected "
                                "%5)")
                     .arg(who)
                     .arg(stamped)
                     .arg(m_expected.adjusted)
                     .arg(left)
                     .arg(m_expected.unbilled - m_expected.adjusted));
            right = false;
        }
        if (journaled) {
            const qint64 runs = m_site.countRun(QStringLiteral("SELECT count(*) FROM CfpJournalRun "
                                                               "WHERE Adjusted = %1")
                                                    .arg(m_expected.adjusted));
            const qint64 items =
                m_site.countRun(QStringLiteral("SELECT count(*) FROM CfpJournalItem"));
            if (runs != 1 || items != m_expected.adjusted) {
                fail(QStringLiteral("%1: %2 journal runs with %3 adjusted (expected 1), %4 "
                                    "journal items (expected %3)")
                         .arg(who)
                         .arg(runs)
                         .arg(m_expected.adjusted)
                         .arg(items));
                right = false;
            }
        }
        return right;
    }

    // A command of the administrator's that had to succeed.
    bool succeeded(const QString &who, bool ran)
    {
        if (!ran)
            fail(who + QStringLiteral(": failed"));
        return ran;
    }

    // After the undo of the run: no row left with its date, every row it
    // stamped unbilled again.
    bool undone(const QString &who)
    {
        const qint64 stamped = m_site.countRun(
            QStringLiteral("SELECT count(*) FROM SVendus WHERE DateFacturation = '%1'")
                .arg(bench::selectedEnd().toString(QStringLiteral("yyyy-MM-dd"))));
        const qint64 left = m_site.countRun(
            QStringLiteral("SELECT count(*) FROM SVendus WHERE DateFacturation IS NULL"));
        if (stamped == 0 && left == m_expected.unbilled)
            return true;
        fail(QStringLiteral("%1: %2 items still stamped (expected 0), %3 unbilled (expected %4)")
                 .arg(who)
                 .arg(stamped)
                 .arg(left)
                 .arg(m_expected.unbilled));
        return false;
    }

    bool ok() const { return m_ok; }

private:
    void fail(const QString &what)
    {
        m_ok = false;
        progress(m_prefix + what);
    }

    QString m_prefix;
    Expected m_expected;
    const Site &m_site;
    bool m_ok = true;
};

struct Options {
    QVector<qint64> sizes;
    int runs = 3;
    QStringList engines;
    QString cache;
    quint32 seed = 1;
    bool journal = false; // also the runs with the run journal
};

class Bench {
public:
    explicit Bench(Options options) : m_options(std::move(options)) {}

    // Returns false when a count differed.
    bool run()
    {
        bool ok = true;
        for (const QString &engine : std::as_const(m_options.engines)) {
            for (const qint64 size : std::as_const(m_options.sizes)) {
                DataShape shape;
                shape.soldItems = size;
                shape.seed = m_options.seed;
                ok = runConfiguration(engine, shape) && ok;
            }
            printGrowth(engine);
        }
        const qint64 largest = *std::max_element(m_options.sizes.begin(), m_options.sizes.end());
        for (const QString &engine : std::as_const(m_options.engines)) {
            const QString gap = QStringLiteral("%1.%2.max_gap_ms").arg(engine).arg(largest);
            if (m_printed.contains(gap))
                std::printf("%s.max_gap_ms=%.1f\n", qPrintable(engine), m_printed.value(gap));
            const QString journaled =
                QStringLiteral("%1.%2.journaled.ratio").arg(engine).arg(largest);
            if (m_printed.contains(journaled)) {
                std::printf("%s.journaled_ratio=%.2f\n", qPrintable(engine),
                            m_printed.value(journaled));
            }
        }
        const QString last = QStringLiteral("sqlite.%1.ratio").arg(largest);
        if (m_printed.contains(last))
            std::printf("ratio=%.2f\n", m_printed.value(last));
        std::fflush(stdout);
        return ok;
    }

private:
    // Time per sold item relative to the previous size, for the tool and
    // for the shell: 1 is linear growth.
    void printGrowth(const QString &engine)
    {
        QVector<qint64> sizes = m_options.sizes;
        std::sort(sizes.begin(), sizes.end());
        for (const QString &who : {QStringLiteral("tool"), QStringLiteral("shell")}) {
            for (qsizetype i = 1; i < sizes.size(); ++i) {
                const auto perItem = [&](qint64 size) {
                    return m_printed.value(
                        QStringLiteral("%1.%2.%3_us_per_item").arg(engine).arg(size).arg(who));
                };
                if (perItem(sizes[i - 1]) > 0) {
                    print(QStringLiteral("%1.%2_growth_%3_to_%4")
                              .arg(engine, who)
                              .arg(sizes[i - 1])
                              .arg(sizes[i]),
                          perItem(sizes[i]) / perItem(sizes[i - 1]), 2);
                }
            }
        }
    }

    void print(const QString &name, double value, int decimals = 1)
    {
        m_printed.insert(name, value);
        std::printf("%s=%.*f\n", qPrintable(name), decimals, value);
        std::fflush(stdout);
    }

    // The plain runs, the locked run, then with --journal the journaled
    // runs, on the data of `shape`. Returns false when a count differed.
    bool runConfiguration(const QString &engine, const DataShape &shape)
    {
        const QString prefix = QStringLiteral("%1.%2.").arg(engine).arg(shape.soldItems);
        const Expected expected = bench::expectedCounts(shape);
        testsupport::ConfigFolder config;
        const QString configIntegPassword = randomSecret();
        config.writeDeployment(configIntegPassword, randomSecret());
        const Site site = engine == QLatin1String("postgresql")
                              ? preparePostgresSite(shape, prefix, config, configIntegPassword)
                              : prepareSqliteSite(shape, prefix, config, configIntegPassword);
        RunCheck check(prefix, expected, site);

        const Figures figures = measureRuns(site, check, prefix, /*journaled=*/false);
        const LockedRun locked = runLocked(site, check, prefix);
        printFigures(prefix, shape, figures);
        printPreviewRatios(prefix, figures);
        print(prefix + QStringLiteral("locked_max_gap_ms"),
              locked.figures.value(QStringLiteral("gap_ms")));
        print(prefix + QStringLiteral("locked_search_ms"),
              locked.figures.value(QStringLiteral("search_ms")));
        print(prefix + QStringLiteral("locked_counts_match"), locked.right ? 1 : 0, 0);

        if (m_options.journal) {
            createJournal();
            const Figures journaled = measureRuns(site, check, prefix, /*journaled=*/true);
            printFigures(prefix + QStringLiteral("journaled."), shape, journaled);
            measureAdministration(site, check, prefix, journaled);
        }
        print(prefix + QStringLiteral("counts_match"), check.ok() ? 1 : 0, 0);
        if (site.postgres) {
            execPg(QStringLiteral("postgres"), QStringLiteral("DROP DATABASE IF EXISTS %1 WITH "
                                                              "(FORCE)")
                                                   .arg(QLatin1String(kRunDatabase)));
        }
        return check.ok();
    }

    // Generates the data unless the server holds it, makes the untouched
    // department database the runs copy, the client configuration and the
    // settings record.
    Site preparePostgresSite(const DataShape &shape, const QString &prefix,
                             testsupport::ConfigFolder &config, const QString &configIntegPassword)
    {
        QElapsedTimer clock;
        clock.start();
        const QString all =
            QStringLiteral("cfpb_") + shape.key().replace(QLatin1Char('-'), QLatin1Char('_'));
        if (preparePostgres(shape, all))
            print(prefix + QStringLiteral("generate_s"), clock.elapsed() / 1000.0, 2);
        const QString pathoPassword = randomSecret();
        testsupport::ensurePgRole(QString::fromLatin1(kPathoUser), pathoPassword);
        execPg(QStringLiteral("postgres"), QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)")
                                               .arg(QLatin1String(kTemplateDatabase)));
        execPg(QStringLiteral("postgres"),
               QStringLiteral("CREATE DATABASE %1 TEMPLATE %2 STRATEGY FILE_COPY")
                   .arg(QLatin1String(kTemplateDatabase), all));
        execPg(QString::fromLatin1(kTemplateDatabase),
               QStringLiteral("GRANT SELECT ON subrequests_VN, Specimens, Blocks, Stains TO %1")
                   .arg(QLatin1String(kPathoUser)));
        const auto alias = [](const QString &name, const QString &database) {
            return QStringLiteral("[alias.%1]\nengine=postgresql\nhost=%2\nport=%3\n"
                                  "dbname=%4\nuser=%5\n\n")
                .arg(name, testsupport::pgHost())
                .arg(testsupport::pgPort())
                .arg(database, testsupport::pgUser());
        };
        // The run copy holds every table, as the shell's reference needs.
        config.writeClientIni(alias(QStringLiteral("Data"), QLatin1String(kRunDatabase)) +
                              alias(QStringLiteral("BM"), QLatin1String(kRunDatabase)) +
                              alias(QLatin1String(kSetupAlias), QLatin1String(kTemplateDatabase)) +
                              testsupport::pathologyPgSection());
        writeSettingsRecord(configIntegPassword, pathoPassword, QLatin1String(kRunDatabase));
        Site site;
        site.postgres = true;
        site.folder = config.path();
        site.freshCopy = [] {
            execPg(QStringLiteral("postgres"), QStringLiteral("DROP DATABASE IF EXISTS %1 "
                                                              "WITH (FORCE)")
                                                   .arg(QLatin1String(kRunDatabase)));
            execPg(QStringLiteral("postgres"),
                   QStringLiteral("CREATE DATABASE %1 TEMPLATE %2 STRATEGY FILE_COPY")
                       .arg(QLatin1String(kRunDatabase), QLatin1String(kTemplateDatabase)));
        };
        site.reference = [](bool journaled) {
            return bench::runPostgresReference(testsupport::pgHost(), testsupport::pgPort(),
                                               testsupport::pgUser(), QLatin1String(kRunDatabase),
                                               journaled);
        };
        site.countRun = [](const QString &sql) {
            return countPg(QLatin1String(kRunDatabase), sql);
        };
        site.pathologyTarget = QLatin1String(kRunDatabase);
        return site;
    }

    // The same with SQLite files: generated unless cached, the department
    // file copied into the configuration folder, which the runs copy.
    Site prepareSqliteSite(const DataShape &shape, const QString &prefix,
                           testsupport::ConfigFolder &config, const QString &configIntegPassword)
    {
        QElapsedTimer clock;
        clock.start();
        const QDir data(QDir(m_options.cache).filePath(QStringLiteral("sqlite-") + shape.key()));
        if (prepareSqlite(shape, data))
            print(prefix + QStringLiteral("generate_s"), clock.elapsed() / 1000.0, 2);
        const QString work = QDir(config.path()).filePath(QStringLiteral("departement.sqlite"));
        const QString run = QDir(config.path()).filePath(QStringLiteral("run.sqlite"));
        copyFile(data.filePath(QStringLiteral("departement.sqlite")), work);
        const auto alias = [](const QString &name, const QString &file) {
            return QStringLiteral("[alias.%1]\nengine=sqlite\npath=%2\n\n").arg(name, file);
        };
        config.writeClientIni(
            alias(QStringLiteral("Data"), data.filePath(QStringLiteral("general.sqlite"))) +
            alias(QStringLiteral("BM"), run) + alias(QLatin1String(kSetupAlias), work) +
            QString(testsupport::pathologySqliteSection())
                .replace(QLatin1String("Timeout=2000"), QLatin1String("Timeout=10000")));
        writeSettingsRecord(configIntegPassword, randomSecret(),
                            data.filePath(QStringLiteral("pathologie.sqlite")));
        Site site;
        site.folder = config.path();
        site.freshCopy = [work, run] { copyFile(work, run); };
        site.reference = [run, data](bool journaled) {
            return bench::runSqliteReference({run, data.filePath(QStringLiteral("general.sqlite")),
                                              data.filePath(QStringLiteral("pathologie.sqlite"))},
                                             journaled);
        };
        site.countRun = [run](const QString &sql) { return countSqlite(run, sql); };
        site.pathologyTarget = data.filePath(QStringLiteral("pathologie.sqlite"));
        return site;
    }

    // The copy, and what the previous run wrote, reach the disk before the
    // clock starts rather than during the run.
    static void freshStart(const Site &site)
    {
        site.freshCopy();
        // The copy sets the journal back: the workstation's witness of its
        // last checkpoint goes with the run that made it.
        QFile::remove(journal::witness::file());
        ::sync();
    }

    // The runs of a configuration: the window's, the shell's, and without
    // the journal the preview's, each on a fresh copy. Figures of a run
    // count only when it changed exactly the expected rows.
    Figures measureRuns(const Site &site, RunCheck &check, const QString &prefix, bool journaled)
    {
        const QString kind = journaled ? QStringLiteral(" journaled") : QString();
        Figures figures;
        for (int i = 1; i <= m_options.runs; ++i) {
            freshStart(site);
            const QMap<QString, double> tool = runWindowProcess();
            const bool toolCounts =
                check.counts(QStringLiteral("tool"), qint64(tool.value(QStringLiteral("found"))),
                             qint64(tool.value(QStringLiteral("adjusted"))));
            if (check.written(QStringLiteral("tool"), journaled) && toolCounts) {
                for (auto it = tool.begin(); it != tool.end(); ++it)
                    figures.add(QStringLiteral("tool_") + it.key(), it.value());
            }

            freshStart(site);
            const bench::ReferenceResult shell = site.reference(journaled);
            const bool shellCounts =
                check.counts(QStringLiteral("shell"), shell.found, shell.adjusted);
            if (check.written(QStringLiteral("shell"), journaled) && shellCounts) {
                figures.add(QStringLiteral("shell_ms"), shell.ms);
                for (auto it = shell.phaseMs.begin(); it != shell.phaseMs.end(); ++it)
                    figures.add(QStringLiteral("shell_%1_ms").arg(it.key()), it.value());
            }

            double previewMs = 0;
            if (!journaled)
                previewMs = measurePreview(site, check, figures);
            progress(QStringLiteral("%1 run %2/%3%4: tool %5 ms, shell %6 ms%7")
                         .arg(prefix)
                         .arg(i)
                         .arg(m_options.runs)
                         .arg(kind)
                         .arg(tool.value(QStringLiteral("total_ms")), 0, 'f', 0)
                         .arg(shell.ms, 0, 'f', 0)
                         .arg(journaled
                                  ? QString()
                                  : QStringLiteral(", preview %1 ms").arg(previewMs, 0, 'f', 0)));
        }
        return figures;
    }

    // The preview writes nothing: its counts are those of the run to come.
    // Each form in its own process on a fresh copy, for its own peak
    // memory: without a file, with its CSV, with its workbook.
    static double measurePreview(const Site &site, RunCheck &check, Figures &figures)
    {
        const auto previewOnce = [&](const QString &format, const QString &name) {
            const QString file = QDir(site.folder).filePath(name);
            freshStart(site);
            const QMap<QString, double> preview =
                runPreviewProcess({QStringLiteral("--preview-run"), format, file});
            const bool right = check.counts(QStringLiteral("preview ") + format,
                                            qint64(preview.value(QStringLiteral("found"))),
                                            qint64(preview.value(QStringLiteral("items"))));
            QFile::remove(file);
            return right ? preview : QMap<QString, double>();
        };
        const QMap<QString, double> plain =
            previewOnce(QStringLiteral("aucun"), QStringLiteral("sans-fichier"));
        const QMap<QString, double> csv =
            previewOnce(QStringLiteral("csv"), QStringLiteral("preview.csv"));
        if (!csv.isEmpty()) {
            figures.add(QStringLiteral("preview_ms"), csv.value(QStringLiteral("ms")));
            figures.add(QStringLiteral("preview_process_ms"),
                        csv.value(QStringLiteral("process_ms")));
            figures.add(QStringLiteral("preview_peak_rss_mb"),
                        csv.value(QStringLiteral("peak_rss_mb")));
            if (!plain.isEmpty()) {
                figures.add(QStringLiteral("preview_csv_ms"),
                            csv.value(QStringLiteral("ms")) - plain.value(QStringLiteral("ms")));
            }
        }
        if (!plain.isEmpty()) {
            figures.add(QStringLiteral("preview_plain_ms"), plain.value(QStringLiteral("ms")));
            figures.add(QStringLiteral("preview_plain_peak_rss_mb"),
                        plain.value(QStringLiteral("peak_rss_mb")));
        }
        const QMap<QString, double> xlsx =
            previewOnce(QStringLiteral("xlsx"), QStringLiteral("preview.xlsx"));
        if (!xlsx.isEmpty()) {
            figures.add(QStringLiteral("preview_xlsx_ms"), xlsx.value(QStringLiteral("ms")));
            figures.add(QStringLiteral("preview_xlsx_peak_rss_mb"),
                        xlsx.value(QStringLiteral("peak_rss_mb")));
        }
        // The report's a-facturer items are the run's, on the same data.
        freshStart(site);
        const QMap<QString, double> report =
            runPreviewProcess({QStringLiteral("--explain-run"),
                               QDir(site.folder).filePath(QStringLiteral("impayes.csv"))});
        if (check.counts(QStringLiteral("explain"), qint64(report.value(QStringLiteral("found"))),
                         qint64(report.value(QStringLiteral("to_stamp"))))) {
            for (const QString &name : {QStringLiteral("ms"), QStringLiteral("process_ms"),
                                        QStringLiteral("peak_rss_mb"), QStringLiteral("items")})
                figures.add(QStringLiteral("explain_") + name, report.value(name));
        }
        return csv.value(QStringLiteral("ms"));
    }

    struct LockedRun {
        QMap<QString, double> figures;
        bool right = false;
    };

    // Once more, the pathology database held by another program for the
    // first seconds of the search: the window must still answer, and the
    // run end as without the lock.
    static LockedRun runLocked(const Site &site, RunCheck &check, const QString &prefix)
    {
        freshStart(site);
        LockedRun locked;
        locked.figures = runWindowProcess(
            std::make_unique<PathologyLock>(site.postgres, site.pathologyTarget), kHoldMs);
        const bool counts = check.counts(QStringLiteral("locked"),
                                         qint64(locked.figures.value(QStringLiteral("found"))),
                                         qint64(locked.figures.value(QStringLiteral("adjusted"))));
        locked.right = check.written(QStringLiteral("locked"), false) && counts;
        progress(QStringLiteral("%1 locked run: tool %2 ms, longest gap %3 ms")
                     .arg(prefix)
                     .arg(locked.figures.value(QStringLiteral("total_ms")), 0, 'f', 0)
                     .arg(locked.figures.value(QStringLiteral("gap_ms")), 0, 'f', 0));
        return locked;
    }

    // The run journal on the untouched department database, which the
    // runs that follow copy: the tool's own creation (cfp-admin journal
    // create).
    static void createJournal()
    {
        TAdsConnection connection;
        connection.AliasName = QString::fromLatin1(kSetupAlias);
        journal::create(connection);
        connection.disconnect();
    }

    // The medians of the runs, the time per item and the ratio to the
    // shell, the worst gap; each name after `prefix`.
    void printFigures(const QString &prefix, const DataShape &shape, const Figures &figures)
    {
        print(prefix + QStringLiteral("sold_items"), double(shape.soldItems), 0);
        const Expected expected = bench::expectedCounts(shape);
        print(prefix + QStringLiteral("found"), double(expected.found()), 0);
        print(prefix + QStringLiteral("adjusted"), double(expected.adjusted), 0);
        for (const QString &name : figures.values.keys()) {
            if (name == QLatin1String("tool_found") || name == QLatin1String("tool_adjusted"))
                continue;
            print(prefix + name, figures.median(name));
        }
        const double total = figures.median(QStringLiteral("tool_total_ms"));
        const double shell = figures.median(QStringLiteral("shell_ms"));
        print(prefix + QStringLiteral("tool_us_per_item"), 1000.0 * total / double(shape.soldItems),
              3);
        print(prefix + QStringLiteral("shell_us_per_item"),
              1000.0 * shell / double(shape.soldItems), 3);
        print(prefix + QStringLiteral("ratio"), shell > 0 ? total / shell : 0, 2);
        // The worst of the runs, not their median: one freeze is one too many.
        const QVector<double> gaps = figures.values.value(QStringLiteral("tool_gap_ms"));
        print(prefix + QStringLiteral("max_gap_ms"),
              gaps.isEmpty() ? 0 : *std::max_element(gaps.begin(), gaps.end()));
    }

    // What an administrator does with a journaled run, each once and in a
    // process of its own: the exports of its items, the chain's
    // verification, then its undo (against the journaled run's median).
    void measureAdministration(const Site &site, RunCheck &check, const QString &prefix,
                               const Figures &journaled)
    {
        freshStart(site);
        const QMap<QString, double> tool = runWindowProcess();
        if (!check.counts(QStringLiteral("journaled run to undo"),
                          qint64(tool.value(QStringLiteral("found"))),
                          qint64(tool.value(QStringLiteral("adjusted"))))) {
            return;
        }
        const auto admin = [&](const QString &what, const QStringList &arguments) {
            QMap<QString, double> figures = runAdminProcess(site.folder, arguments);
            const bool ran = figures.value(QStringLiteral("exit"), -1) == 0;
            check.succeeded(QStringLiteral("cfp-admin ") + what, ran);
            progress(QStringLiteral("%1%2: %3 ms, %4 MB%5")
                         .arg(prefix, what)
                         .arg(figures.value(QStringLiteral("ms")), 0, 'f', 0)
                         .arg(figures.value(QStringLiteral("peak_rss_mb")), 0, 'f', 0)
                         .arg(ran ? QString() : QStringLiteral(" (failed)")));
            return figures;
        };
        const QString run = QStringLiteral("1");
        for (const QString &format :
             {QStringLiteral("csv"), QStringLiteral("xlsx"), QStringLiteral("pdf")}) {
            const QString file = QDir(site.folder).filePath(QStringLiteral("run.") + format);
            const QMap<QString, double> exported =
                admin(QStringLiteral("export ") + format,
                      {QStringLiteral("journal"), QStringLiteral("show"), run,
                       QStringLiteral("--") + format, file});
            print(prefix + QStringLiteral("export_%1_ms").arg(format),
                  exported.value(QStringLiteral("ms")));
            print(prefix + QStringLiteral("export_%1_peak_rss_mb").arg(format),
                  exported.value(QStringLiteral("peak_rss_mb")));
            QFile::remove(file);
        }
        const QMap<QString, double> verified =
            admin(QStringLiteral("verify"), {QStringLiteral("journal"), QStringLiteral("verify")});
        print(prefix + QStringLiteral("verify_ms"), verified.value(QStringLiteral("ms")));
        print(prefix + QStringLiteral("verify_peak_rss_mb"),
              verified.value(QStringLiteral("peak_rss_mb")));
        const QMap<QString, double> undone =
            admin(QStringLiteral("undo"), {QStringLiteral("undo"), run, QStringLiteral("--yes")});
        const double undoMs = undone.value(QStringLiteral("ms"));
        const double runMs = journaled.median(QStringLiteral("tool_total_ms"));
        print(prefix + QStringLiteral("undo_ms"), undoMs);
        print(prefix + QStringLiteral("undo_run_ratio"), runMs > 0 ? undoMs / runMs : 0, 2);
        print(prefix + QStringLiteral("undo_peak_rss_mb"),
              undone.value(QStringLiteral("peak_rss_mb")));
        check.undone(QStringLiteral("undo"));
    }

    // The preview against the window's search phase (click to transfer),
    // and against its search and transfer, which the preview does too.
    void printPreviewRatios(const QString &prefix, const Figures &figures)
    {
        const double search = figures.median(QStringLiteral("tool_search_ms"));
        const double preview = figures.median(QStringLiteral("preview_ms"));
        print(prefix + QStringLiteral("preview_search_ratio"), search > 0 ? preview / search : 0,
              2);
        const double searchAndTransfer =
            search + figures.median(QStringLiteral("tool_transfer_ms"));
        print(prefix + QStringLiteral("preview_run_ratio"),
              searchAndTransfer > 0 ? preview / searchAndTransfer : 0, 2);
        // Against the whole plain run, click to the last status.
        const double run = figures.median(QStringLiteral("tool_total_ms"));
        print(prefix + QStringLiteral("preview_total_ratio"), run > 0 ? preview / run : 0, 2);
    }

    // Generates the SQLite files unless a complete set is cached.
    bool prepareSqlite(const DataShape &shape, QDir data)
    {
        const QString done = data.filePath(QStringLiteral("complete"));
        if (QFile::exists(done))
            return false;
        progress(QStringLiteral("generating %1").arg(data.path()));
        data.removeRecursively();
        if (!QDir().mkpath(data.path()))
            throw Error(QStringLiteral("Dossier %1 impossible à créer").arg(data.path()));
        bench::generateSqlite(shape, data.path());
        QFile marker(done);
        if (!marker.open(QIODevice::WriteOnly))
            throw Error(QStringLiteral("%1 impossible à écrire").arg(done));
        return true;
    }

    // Generates the database unless the server already holds a complete one.
    bool preparePostgres(const DataShape &shape, const QString &database)
    {
        const QString complete = QStringLiteral("cfp-bench complete");
        const qint64 present =
            countPg(QStringLiteral("postgres"),
                    QStringLiteral("SELECT count(*) FROM pg_database WHERE datname = '%1' AND "
                                   "shobj_description(oid, 'pg_database') = '%2'")
                        .arg(database, complete));
        if (present == 1)
            return false;
        progress(QStringLiteral("generating %1").arg(database));
        execPg(QStringLiteral("postgres"),
               QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(database));
        execPg(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(database));
        bench::generatePostgres(shape,
                                testsupport::TestConnection::postgres(database).connectionName());
        execPg(QStringLiteral("postgres"),
               QStringLiteral("COMMENT ON DATABASE %1 IS '%2'").arg(database, complete));
        return true;
    }

    Options m_options;
    QMap<QString, double> m_printed;
};

Options parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Benchmark of the correction run against the engine's own shell"));
    parser.addHelpOption();
    const QCommandLineOption sizes(QStringLiteral("sizes"),
                                   QStringLiteral("Sold items per data set, comma-separated."),
                                   QStringLiteral("list"), QStringLiteral("1000000"));
    const QCommandLineOption runs(QStringLiteral("runs"), QStringLiteral("Runs per configuration."),
                                  QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption engines(
        QStringLiteral("engines"),
        QStringLiteral("sqlite and/or postgresql (default: both when a server is given)."),
        QStringLiteral("list"));
    const QCommandLineOption cache(QStringLiteral("cache"),
                                   QStringLiteral("Folder of the generated SQLite files."),
                                   QStringLiteral("dir"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("Generator seed."),
                                  QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption journal(
        QStringLiteral("journal"),
        QStringLiteral("Also the runs with the run journal, the shell's writing it too."));
    parser.addOptions({sizes, runs, engines, cache, seed, journal});
    parser.process(app);

    Options options;
    for (const QString &size : parser.value(sizes).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 n = size.trimmed().toLongLong(&ok);
        if (!ok || n < 1000 || n > 50'000'000)
            throw Error(QStringLiteral("Taille invalide : %1 (1000 à 50000000)").arg(size));
        options.sizes.append(n);
    }
    if (options.sizes.isEmpty())
        throw Error(QStringLiteral("Aucune taille"));
    options.runs = qMax(1, parser.value(runs).toInt());
    options.seed = parser.value(seed).toUInt();
    options.journal = parser.isSet(journal);
    options.cache =
        parser.isSet(cache)
            ? parser.value(cache)
            : QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
                  .filePath(QStringLiteral("cfp-bench"));
    if (parser.isSet(engines)) {
        options.engines = parser.value(engines).split(QLatin1Char(','), Qt::SkipEmptyParts);
    } else {
        options.engines << QStringLiteral("sqlite");
        if (testsupport::postgresAvailable())
            options.engines << QStringLiteral("postgresql");
    }
    for (const QString &engine : std::as_const(options.engines)) {
        if (engine != QLatin1String("sqlite") && engine != QLatin1String("postgresql"))
            throw Error(QStringLiteral("Moteur inconnu : %1").arg(engine));
        if (engine == QLatin1String("postgresql") && !testsupport::postgresAvailable())
            throw Error(QStringLiteral("PostgreSQL demandé sans serveur (CFP_TEST_PG_PORT)"));
    }
    return options;
}

} // namespace

int main(int argc, char *argv[])
{
    testsupport::prepareProcess();
    if (argc == 2 && qstrcmp(argv[1], "--window-run") == 0) {
        QApplication app(argc, argv);
        return bench::runWindowOnce();
    }
    if (argc >= 3 && qstrcmp(argv[1], "--admin-run") == 0) {
        QStringList arguments;
        for (int i = 3; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        return bench::runAdminOnce(QString::fromLocal8Bit(argv[2]), arguments);
    }
    if (argc == 4 && qstrcmp(argv[1], "--preview-run") == 0) {
        QCoreApplication app(argc, argv);
        return bench::runPreviewOnce(QString::fromLocal8Bit(argv[2]),
                                     QString::fromLocal8Bit(argv[3]));
    }
    if (argc == 3 && qstrcmp(argv[1], "--explain-run") == 0) {
        QCoreApplication app(argc, argv);
        return bench::runExplainOnce(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    try {
        Bench bench(parseOptions(app));
        return bench.run() ? 0 : 1;
    } catch (const Error &error) {
        std::fprintf(stderr, "cfp-bench: %s\n", qPrintable(error.message()));
        return 2;
    }
}
