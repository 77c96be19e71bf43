/*
 * Fills the benchmark's databases with repeatable pseudo-random rows and works out, without
 * reading them back, what a run over them should count. A row's properties come from hashing its
 * index with a salt drawn from the seed. The SQL texts built through Dialect do this inside the
 * engine and expectedCounts() repeats the arithmetic in C++, so a change to a threshold, a salt or
 * a draw must reach both. generateSqlite() writes three files and generatePostgres() one database,
 * from the same table builders. Request dates are placed around the search window, periods 0710 to
 * 0713.
 */
#include "bench/bench_data.h"

#include "data/common/error.h"
#include "data/schema/site_schema.h"

#include <cmath>
#include <functional>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <vector>

namespace bench {

namespace {

// Bumped whenever the generated data changes, so that cached files are not reused.
constexpr int kGeneratorVersion = 2;

constexpr int kFirstFiscalYear = 5; // 2005-2006
constexpr int kFiscalYears = 5;     // to 2009-2010
constexpr int kPeriodsPerYear = 13;
constexpr qint64 kDay = 86400;
constexpr qint64 kYear = 365 * kDay;

// Request categories, per mille of the subrequests (hash of the row % 1000).
constexpr int kStainedLaterBelow = 15;  // closed in [S, E], stained later: found twice
// The bounds are cumulative: a category runs from the bound above it to just below its own, so k =
// 310 is past 303 and under 394, hence widened. They must stay in ascending order, because the SQL
// CASE takes the first bound that fits.
constexpr int kWindowBelow = 303;       // closed in [S, E]
constexpr int kWidenedBelow = 394;      // closed in [S - 365, S), stained later
constexpr int kOldStainedBelow = 450;   // closed before S - 365, stained later
constexpr int kOldBelow = 500;          // closed before S - 365
constexpr int kWidenedUnstained = 600;  // closed in [S - 365, S), no later stain
constexpr int kAfterStainedBelow = 650; // closed after E, stained later
constexpr int kAfterBelow = 700;        // closed after E
// From 750 to 999 a request is open as well, but gets no later stain.
constexpr int kOpenStainedBelow = 750;  // status 10 in [S - 365, E], stained later
// Per cent of the sold items left unbilled: of found requests, of others.
constexpr int kUnbilledFoundBelow = 77;
constexpr int kUnbilledOtherBelow = 2;

// Each draw has its own salt, so that an item's billing draw does not follow from its request's
// category. Renumbering changes the generated data and calls for a new kGeneratorVersion.
enum Salt { kCategory = 1, kUnbilled, kPeriod, kAmount, kCode, kStatusTime, kStainDelay };

// The one hash of the data set; the SQL below computes the same value.
qint64 hashOf(qint64 x, qint64 salt)
{
    // The result lies in 0 to 4294967290, never negative, so callers can take % of it directly.
    // The product fits 64 bits while x + salt stays below about 3.47 billion; the salt alone can
    // approach one billion.
    return (x + salt) * 2654435761LL % 4294967291LL;
}

qint64 saltOf(quint32 seed, Salt salt)
{
    // Only the seed's last three digits count: 1 and 1001 give the same salts. Seed 0 with
    // kCategory gives 104730.
    return qint64(seed % 1000) * 1000003 + qint64(salt) * 104729 + 1;
}

QDate periodStart(int fiscalYear, int periode)
{
    // Periods are 28 days long and counted from 1 April: 0710 starts 252 days in, on 9 December
    // 2007.
    return QDate(2000 + fiscalYear, 4, 1).addDays(qint64(28) * (periode - 1));
}

QDate periodEnd(int fiscalYear, int periode)
{
    // The last period takes what is left up to 31 March, so its length varies: 0713 has 30 days,
    // from 2 to 31 March 2008.
    return periode < kPeriodsPerYear ? periodStart(fiscalYear, periode).addDays(27)
                                     : QDate(2001 + fiscalYear, 3, 31);
}

QString annee(int fiscalYear, int periode)
{
    return QStringLiteral("%1%2")
        .arg(fiscalYear, 2, 10, QLatin1Char('0'))
        .arg(periode, 2, 10, QLatin1Char('0'));
}

// The C++ twin of the `unbilled` condition in departementTables(). A draw of 50 leaves an item of
// category 200 unbilled, but one of category 500 is unbilled only for draws 0 and 1.
bool unbilledItem(int category, qint64 unbilledDraw)
{
    return category < kWidenedBelow ? unbilledDraw < kUnbilledFoundBelow
                                    : unbilledDraw < kUnbilledOtherBelow;
}

QString n(qint64 value)
{
    return QString::number(value);
}

// What differs between the engines in the generating statements. Built by
// concatenation: the texts hold printf and strftime formats that
// QString::arg would take for its own markers.
struct Dialect {
    bool postgres = false;

    // A CTE "c(x)" holding 0 .. count - 1.
    QString series(qint64 count) const
    {
        if (postgres)
            return "c(x) AS (SELECT CAST(generate_series(0, " + n(count - 1) + ") AS BIGINT))";
        // The recursion starts from row 0 whatever the count, so count must be at least 1.
        return "c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < " + n(count - 1) + ")";
    }
    QString with() const
    {
        return postgres ? QStringLiteral("WITH ") : QStringLiteral("WITH RECURSIVE ");
    }
    QString hash(const QString &x, qint64 salt) const
    {
        // The cast encloses x, which may be an expression such as "SubReqNumber - 1", and forces
        // 64-bit arithmetic. The outer parentheses let callers append "% 1000".
        return "((CAST(" + x + " AS BIGINT) + " + n(salt) + ") * 2654435761 % 4294967291)";
    }
    QString pad(const QString &x, int width) const
    {
        // lpad cuts a longer text where printf lets it run over, so the width must hold the
        // largest value for both engines to agree.
        if (postgres)
            return "lpad(CAST(" + x + " AS TEXT), " + n(width) + ", '0')";
        return "printf('%0" + n(width) + "d', " + x + ")";
    }
    QString dateTimeLiteral(const QDate &date) const
    {
        const QString text = date.toString(QStringLiteral("yyyy-MM-dd"));
        return postgres ? "TIMESTAMP '" + text + " 00:00:00'" : "'" + text + " 00:00:00.000'";
    }
    // A date-time `seconds` after the date-time `base`, stored as the tool reads it.
    QString plusSeconds(const QString &base, const QString &seconds) const
    {
        if (postgres)
            return "(" + base + " + (" + seconds + ") * INTERVAL '1 second')";
        // The parentheses around seconds matter: || binds tighter than * or +, and would otherwise
        // join only the last operand to ' seconds'.
        return "strftime('%Y-%m-%d %H:%M:%f', " + base + ", (" + seconds + ") || ' seconds')";
    }
    QString plusDays(const QDate &base, const QString &days) const
    {
        const QString text = base.toString(QStringLiteral("yyyy-MM-dd"));
        // PostgreSQL adds an integer to a date but has no such operator for a bigint, which the
        // hashes are, hence the cast.
        if (postgres)
            return "(DATE '" + text + "' + CAST(" + days + " AS INTEGER))";
        return "date('" + text + "', (" + days + ") || ' days')";
    }
    sqldialect::Engine engine() const
    {
        return postgres ? sqldialect::Engine::Postgresql : sqldialect::Engine::Sqlite;
    }
};

class Runner {
public:
    explicit Runner(const QSqlDatabase &db) : m_db(db) {}

    void exec(const QString &sql)
    {
        QSqlQuery query(m_db);
        if (!query.exec(sql)) {
            // Both texts go into one arg() call, so a marker-like sequence in the engine's message
            // is not replaced by the SQL.
            throw Error(QStringLiteral("Génération des données : %1\n%2")
                            .arg(query.lastError().text(), sql.left(400)));
        }
    }
    void execAll(const QStringList &statements)
    {
        for (const QString &statement : statements)
            exec(statement);
    }
    QSqlDatabase &db() { return m_db; }

private:
    // A handle sharing the named connection: a Runner must be gone before that connection is
    // removed.
    QSqlDatabase m_db;
};

QStringList generalTables(const Dialect &d)
{
    return siteschema::generalTables(d.engine());
}

void insertPeriods(Runner &runner)
{
    QSqlQuery insert(runner.db());
    if (!insert.prepare(QStringLiteral("INSERT INTO Periodes (Annee, Periode, Datedebut, "
                                       "Datefin) VALUES (?, ?, ?, ?)"))) {
        throw Error(insert.lastError().text());
    }
    // Gives 65 rows, 0501 to 0913, through one prepared statement bound afresh for each.
    for (int year = kFirstFiscalYear; year < kFirstFiscalYear + kFiscalYears; ++year) {
        for (int periode = 1; periode <= kPeriodsPerYear; ++periode) {
            insert.bindValue(0, annee(year, periode));
            insert.bindValue(1, periode);
            insert.bindValue(2, periodStart(year, periode).toString(QStringLiteral("yyyy-MM-dd")));
            insert.bindValue(3, periodEnd(year, periode).toString(QStringLiteral("yyyy-MM-dd")));
            if (!insert.exec())
                throw Error(insert.lastError().text());
        }
    }
}

QStringList departementTables(const Dialect &d, const DataShape &shape)
{
    const auto salt = [&](Salt s) { return saltOf(shape.seed, s); };
    // Must select the same items as unbilledItem(), or expectedCounts() no longer matches the
    // tables. These items get a NULL DateFacturation.
    const QString unbilled = "((k < " + n(kWidenedBelow) + " AND u < " + n(kUnbilledFoundBelow) +
                             ") OR (k >= " + n(kWidenedBelow) + " AND u < " +
                             n(kUnbilledOtherBelow) + "))";
    // Unbilled items fall in periods 0710 to 0713, so S is the start of
    // 0710; billed ones in 0501 to 0709.
    const QString unbilledPeriode = "'0107' || " + d.pad(QStringLiteral("10 + r3 % 4"), 2);
    // The 35 billed periods are numbered 0 to 34, thirteen to a year: 34 gives year 5 + 2 and
    // period 1 + 8, stored as 010709.
    const QString billedPeriode = "'01' || " + d.pad(QStringLiteral("5 + (r3 % 35) / 13"), 2) +
                                  " || " + d.pad(QStringLiteral("1 + (r3 % 35) % 13"), 2);
    // Items are dealt to the requests in turn: with 1000 items and 330 requests, item 331 goes to
    // request 1. Requisition is built exactly as AccessNumber in pathologyTables(), which is what
    // links the two databases. The indexes come last, since building them over loaded rows costs
    // less than updating them at each insert.
    return siteschema::departementTablesWithoutIndexes(d.engine()) +
           QStringList{
               d.with() + d.series(shape.soldItems) + ", y AS (SELECT x AS j, x % " +
               n(shape.requests()) + " AS i FROM c), z AS (SELECT j, i, " +
               d.hash(QStringLiteral("i"), salt(kCategory)) + " % 1000 AS k, " +
               d.hash(QStringLiteral("j"), salt(kUnbilled)) + " % 100 AS u, " +
               d.hash(QStringLiteral("j"), salt(kPeriod)) + " AS r3, " +
               d.hash(QStringLiteral("j"), salt(kAmount)) + " AS r4, " +
               d.hash(QStringLiteral("j"), salt(kCode)) +
               " AS r5 FROM y) INSERT INTO SVendus (NoVente, periodeIntegre, DateFacturation, "
               "Requisition, Code, Quantite, Montant) SELECT j + 1, CASE WHEN " +
               unbilled + " THEN " + unbilledPeriode + " ELSE " + billedPeriode +
               " END, CASE WHEN " + unbilled + " THEN NULL ELSE " +
               d.plusDays(QDate(2005, 5, 1), QStringLiteral("r4 % 1000")) + " END, 'S' || " +
               d.pad(QStringLiteral("i"), 9) + ", 'PA' || " + d.pad(QStringLiteral("r5 % 300"), 4) +
               ", 1 + r5 % 3, (r4 % 50000) / 100.0 FROM z"} +
           siteschema::departementIndexes();
}

QStringList pathologyTables(const Dialect &d, const DataShape &shape)
{
    // Both end days are included: 9 December 2007 to 31 March 2008 is 114 days, or 9849600
    // seconds. Offsets from 0 to one less than this fall in [S, E]; the categories before S - 365
    // and after E keep a further day's distance from those limits.
    const qint64 window = (searchStart().daysTo(selectedEnd()) + 1) * kDay;
    const auto salt = [&](Salt s) { return saltOf(shape.seed, s); };
    // Seconds from S at midnight to the request's current status.
    const QString seconds =
        "CASE WHEN k < " + n(kWindowBelow) + " THEN r % " + n(window) + " WHEN k < " +
        n(kWidenedBelow) + " THEN r % " + n(kYear) + " - " + n(kYear) + " WHEN k < " +
        n(kOldBelow) + " THEN -" + n(kYear + kDay) + " - r % " + n(700 * kDay) + " WHEN k < " +
        n(kWidenedUnstained) + " THEN r % " + n(kYear) + " - " + n(kYear) + " WHEN k < " +
        n(kAfterBelow) + " THEN " + n(window + kDay) + " + r % " + n(200 * kDay) + " ELSE r % " +
        n(kYear + window) + " - " + n(kYear) + " END";
    // The stain statements read the table, not the CTE, so the category is hashed again.
    // SubReqNumber was stored as i + 1, hence the - 1.
    const QString k = d.hash(QStringLiteral("SubReqNumber - 1"), salt(kCategory)) + " % 1000";
    const auto between = [&](int from, int below) {
        return "(" + k + " >= " + n(from) + " AND " + k + " < " + n(below) + ")";
    };
    // Covers k below 15, 303 to 449, 600 to 649 and 700 to 749; the second range spans two
    // adjacent categories, widened and old.
    const QString stainedLater = "(" + k + " < " + n(kStainedLaterBelow) + " OR " +
                                 between(kWindowBelow, kOldStainedBelow) + " OR " +
                                 between(kWidenedUnstained, kAfterStainedBelow) + " OR " +
                                 between(kAfterBelow, kOpenStainedBelow) + ")";
    // From 1 to 30 whole days after the status, so the second stain is always later than it. Its
    // number is even and the first stain's odd, which keeps StainNum unique.
    const QString stainDelay =
        n(kDay) + " * (1 + " + d.hash(QStringLiteral("SubReqNumber"), salt(kStainDelay)) + " % 30)";
    return siteschema::pathologyTablesWithoutIndexes(d.engine()) +
           QStringList{
               d.with() + d.series(shape.requests()) + ", y AS (SELECT x AS i, " +
                   d.hash(QStringLiteral("x"), salt(kCategory)) + " % 1000 AS k, " +
                   d.hash(QStringLiteral("x"), salt(kStatusTime)) +
                   " AS r FROM c) INSERT INTO subrequests_VN (SubReqNumber, AccessNumber, "
                   "SubReqStatus, "
                   "SubReqStatusDate) SELECT i + 1, 'S' || " +
                   d.pad(QStringLiteral("i"), 9) + ", CASE WHEN k < " + n(kAfterBelow) +
                   " THEN 14 ELSE 10 END, " +
                   d.plusSeconds(d.dateTimeLiteral(searchStart()), seconds) + " FROM y",
               QStringLiteral("INSERT INTO Specimens (Specnum, SubReqNumber) SELECT SubReqNumber, "
                              "SubReqNumber FROM subrequests_VN"),
               QStringLiteral("INSERT INTO Blocks (BlockNum, SpecNum) SELECT Specnum, Specnum FROM "
                              "Specimens"),
               // Every block has a stain an hour before the status; some a later one.
               "INSERT INTO Stains (StainNum, BlockNum, StainDate) SELECT 2 * SubReqNumber - 1, "
               "SubReqNumber, " +
                   d.plusSeconds(QStringLiteral("SubReqStatusDate"), QStringLiteral("-3600")) +
                   " FROM subrequests_VN",
               "INSERT INTO Stains (StainNum, BlockNum, StainDate) SELECT 2 * SubReqNumber, "
               "SubReqNumber, " +
                   d.plusSeconds(QStringLiteral("SubReqStatusDate"), stainDelay) +
                   " FROM subrequests_VN WHERE " + stainedLater} +
           siteschema::pathologyIndexes();
}

QSqlDatabase openSqlite(const QString &name, const QString &file)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(file);
    if (!db.open())
        throw Error(db.lastError().text());
    return db;
}

void generateSqliteFile(const QString &file, const std::function<void(Runner &)> &fill)
{
    // The connection is named after the file, "bench_generate_general" for general.sqlite. The
    // inner block destroys the Runner and its handle before removeDatabase(), which expects no
    // copy still in use.
    const QString name = QStringLiteral("bench_generate_") + QFileInfo(file).baseName();
    {
        Runner runner(openSqlite(name, file));
        // A file being built from nothing: no journal, no sync.
        runner.execAll({QStringLiteral("PRAGMA journal_mode = OFF"),
                        QStringLiteral("PRAGMA synchronous = OFF"),
                        QStringLiteral("PRAGMA cache_size = -262144"), QStringLiteral("BEGIN")});
        fill(runner);
        // ANALYZE follows the load because the planner's statistics describe the rows present when
        // it runs.
        runner.execAll({QStringLiteral("COMMIT"), QStringLiteral("ANALYZE")});
        runner.db().close();
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace

qint64 DataShape::requests() const
{
    // About three items per request: 1000 items give 330. At least 1, because the result is used
    // as a modulus.
    return qMax<qint64>(1, std::llround(double(soldItems) * 0.33));
}

QString DataShape::key() const
{
    return QStringLiteral("v%1-s%2-n%3").arg(kGeneratorVersion).arg(seed).arg(soldItems);
}

QDate selectedStart()
{
    return periodStart(7, 13);
}

QDate selectedEnd()
{
    return periodEnd(7, 13);
}

QDate searchStart()
{
    return periodStart(7, 10);
}

// Walks the requests, then the items, with the hashes the SQL uses. A request with k below 15
// counts in both windowClosed and stainedLater, as it is found twice.
Expected expectedCounts(const DataShape &shape)
{
    Expected e;
    const qint64 r = shape.requests();
    const qint64 categorySalt = saltOf(shape.seed, kCategory);
    std::vector<int> categories(static_cast<size_t>(r));
    for (qint64 i = 0; i < r; ++i) {
        const int k = int(hashOf(i, categorySalt) % 1000);
        categories[size_t(i)] = k;
        if (k < kWindowBelow)
            ++e.windowClosed;
        else if (k < kWidenedBelow)
            ++e.widenedOnly;
        if (k < kStainedLaterBelow)
            ++e.stainedLater;
    }
    const qint64 unbilledSalt = saltOf(shape.seed, kUnbilled);
    const qint64 periodSalt = saltOf(shape.seed, kPeriod);
    bool startsAt0710 = false;
    for (qint64 j = 0; j < shape.soldItems; ++j) {
        // The same round-robin link as "x % requests" in departementTables().
        const int k = categories[size_t(j % r)];
        if (!unbilledItem(k, hashOf(j, unbilledSalt) % 100))
            continue;
        ++e.unbilled;
        if (k < kWidenedBelow)
            ++e.adjusted;
        // A remainder of 0 is what the SQL turns into period 10. Only unbilled items get this far,
        // as billed ones do not move the start of the search.
        startsAt0710 = startsAt0710 || hashOf(j, periodSalt) % 4 == 0;
    }
    // The search window assumes the earliest unbilled period is 0710.
    if (!startsAt0710)
        throw Error(QStringLiteral("Jeu de données trop petit : %1 articles").arg(shape.soldItems));
    return e;
}

void generateSqlite(const DataShape &shape, const QString &folder)
{
    const Dialect d{false};
    const QDir dir(folder);
    generateSqliteFile(dir.filePath(QStringLiteral("general.sqlite")), [&](Runner &runner) {
        runner.execAll(generalTables(d));
        insertPeriods(runner);
    });
    generateSqliteFile(dir.filePath(QStringLiteral("departement.sqlite")),
                       [&](Runner &runner) { runner.execAll(departementTables(d, shape)); });
    generateSqliteFile(dir.filePath(QStringLiteral("pathologie.sqlite")),
                       [&](Runner &runner) { runner.execAll(pathologyTables(d, shape)); });
}

void generatePostgres(const DataShape &shape, const QString &connectionName)
{
    const Dialect d{true};
    // The connection must already be registered under this name; here the tables of all three
    // databases go into the one it opens.
    Runner runner(QSqlDatabase::database(connectionName));
    runner.exec(QStringLiteral("SET synchronous_commit = off"));
    runner.exec(QStringLiteral("SET maintenance_work_mem = '256MB'"));
    runner.exec(QStringLiteral("BEGIN"));
    runner.execAll(generalTables(d));
    insertPeriods(runner);
    runner.execAll(departementTables(d, shape));
    runner.execAll(pathologyTables(d, shape));
    // Committed first, because PostgreSQL refuses VACUUM inside a transaction block.
    runner.exec(QStringLiteral("COMMIT"));
    // Statistics and hint bits, as a database in service has them.
    runner.exec(QStringLiteral("VACUUM (ANALYZE, FREEZE)"));
}

} // namespace bench
