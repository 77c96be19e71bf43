/*
 * Creates a self-contained demonstration folder: three SQLite databases filled with an invented
 * laboratory history, the configuration files that point to them, and a marker file. prepare()
 * decides from the state of the target folder whether to refuse, reuse or rebuild; build() does
 * the work in a staging folder that is then renamed into place. Inside build(), Generator invents
 * all the rows in memory from a fixed seed, and the write functions copy them into the databases.
 * The order matters there: the settings record needs the configuration file and the department
 * database, and the marker closes the sequence.
 */
#include "tools/demo_builder.h"

#include "correction/journal.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/common/system_error.h"
#include "data/config/client_config.h"
#include "data/local/ads_connection.h"
#include "data/local/write_transaction.h"
#include "data/schema/site_schema.h"
#include "tools/settings_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QTime>
#include <QVariant>
#include <QVector>
#include <random>

namespace demo {

namespace {

// stateOf() recognises a demo by this file alone, so renaming it would make existing demos look
// like foreign folders, which prepare() refuses to touch.
constexpr auto kMarker = "cfp-demo.ini";
constexpr auto kAppFolder = "correctif-facturation-patho";
constexpr auto kGeneralFile = "generale.sqlite";
constexpr auto kDepartementFile = "departement.sqlite";
constexpr auto kPathologyFile = "pathologie.sqlite";
constexpr int kFormatVersion = 1;
// The history depends on the seed and on the sequence of draws: adding, removing or reordering a
// single draw in Generator changes everything generated after it.
constexpr std::uint32_t kSeed = 20080331;

// The demo's history: requests from the first day of fiscal year 2005-2006
// to a few days after period 0713, corrections run up to period 0711, so
// that 0712 and 0713 still wait for theirs.
const QDate kFirstDay(2005, 4, 1);
// The present as the generated data sees it. Requests still open at this instant stay open, and
// stains or later orders that would fall after it are cut short or dropped.
const QDateTime kNow(QDate(2008, 4, 4), QTime(16, 0));
constexpr auto kLastCorrected = "0711";
constexpr int kFirstFiscalYear = 5;
// The calendar runs on to 31 March 2010, well past kNow, so periodOf() finds a period for each
// date the generator can produce.
constexpr int kLastFiscalYear = 9;

// Reproducible on every platform: std::mt19937's sequence is fixed by the
// standard, the distributions of <random> are not.
class Random {
public:
    explicit Random(std::uint32_t seed) : m_engine(seed) {}

    // Both bounds are inclusive and low must not exceed high. For 2 to 6 the span is 5, so the
    // remainder runs from 0 to 4 and is added to 2. With 64 drawn bits against such small spans,
    // the bias of the remainder is negligible.
    qint64 between(qint64 low, qint64 high)
    {
        const auto span = std::uint64_t(high - low) + 1;
        const std::uint64_t draw = (std::uint64_t(m_engine()) << 32) | m_engine();
        return low + qint64(draw % span);
    }
    int between(int low, int high) { return int(between(qint64(low), qint64(high))); }
    bool chance(int percent) { return between(1, 100) <= percent; }
    // Needs at least one value. The result refers into the vector, so when a temporary is passed
    // it must be copied within the same expression, as the Stain initialisers below do.
    template <typename T> const T &pick(const QVector<T> &values)
    {
        return values[between(0, int(values.size()) - 1)];
    }

private:
    std::mt19937 m_engine;
};

// Both dates belong to the period. The code in annee joins the year in which the fiscal year
// starts and the period number: "0711" is the eleventh period of 2007-2008.
struct Period {
    QString annee;
    int periode = 0;
    QDate debut;
    QDate fin;
};

// Fiscal years run from 1 April to 31 March in thirteen periods: twelve of
// four weeks, the thirteenth up to 31 March.
QVector<Period> makePeriods()
{
    QVector<Period> periods;
    for (int year = kFirstFiscalYear; year <= kLastFiscalYear; ++year) {
        const QDate start(2000 + year, 4, 1);
        const QDate end(2001 + year, 3, 31);
        for (int number = 1; number <= 13; ++number) {
            Period period;
            period.annee = QStringLiteral("%1%2")
                               .arg(year, 2, 10, QLatin1Char('0'))
                               .arg(number, 2, 10, QLatin1Char('0'));
            period.periode = number;
            // For 0711, 280 days after 1 April 2007 gives 6 January 2008, and 27 more give 2
            // February 2008. Period 0713 starts on 2 March and takes what is left up to 31 March,
            // 30 days in that leap year and 29 in an ordinary one.
            period.debut = start.addDays(qint64(28) * (number - 1));
            period.fin = number < 13 ? period.debut.addDays(27) : end;
            periods << period;
        }
    }
    return periods;
}

// The periods follow each other without a gap, so only a date before the first or after the last
// one throws. The result refers into the vector, which must outlive it.
const Period &periodOf(const QVector<Period> &periods, const QDate &date)
{
    const auto found = std::find_if(periods.cbegin(), periods.cend(), [&](const Period &p) {
        return p.debut <= date && date <= p.fin;
    });
    if (found == periods.cend())
        throw Error(QStringLiteral("Date hors des périodes de la démonstration : %1")
                        .arg(dates::toSqlText(date)));
    return *found;
}

// The generated records are linked by number, not by position: a specimen holds its sub-request's
// number, a block its specimen's and a stain its block's. The access number is no unique key,
// since a complementary sub-request repeats it.
struct SubRequest {
    QString accessNumber;
    int number = 0;
    int status = 0;
    QDateTime statusDate;
};

struct Specimen {
    int subRequest = 0;
    int number = 0;
    QString type;
};

struct Block {
    int specimen = 0;
    int number = 0;
    QString label;
};

struct Stain {
    int block = 0;
    QDateTime date;
    QString code;
};

// The requisition is the access number, so the items of a request and those of its complementary
// sub-request share it.
struct SoldItem {
    QDate service;
    QString requisition;
    QString code;
    int quantity = 0;
    QDate billed; // null: unbilled
};

// Fee codes of the demo's laboratory (amounts per unit).
const QHash<QString, double> &fees()
{
    // A code absent from this table would be looked up as 0.0 and sold for nothing, without an
    // error: each code passed to addItem() needs its entry here.
    static const QHash<QString, double> table{
        {QStringLiteral("P0110"), 42.50},  // biopsy
        {QStringLiteral("P0120"), 118.00}, // surgical specimen
        {QStringLiteral("P0310"), 11.25},  // additional block
        {QStringLiteral("P0410"), 17.80},  // special stain
        {QStringLiteral("P0510"), 36.40},  // immunohistochemistry
        {QStringLiteral("P0910"), 14.60},  // cytology
    };
    return table;
}

constexpr int kClosed = 14;

// Invents the laboratory's history in memory. run() is meant to be called once, as it appends to
// the lists and advances the counters without resetting them. The period list is held by reference
// and must outlive the object; it must also contain kLastCorrected, whose last day, 2 February
// 2008, becomes the cutoff for billing.
class Generator {
public:
    explicit Generator(const QVector<Period> &periods)
        : m_random(kSeed), m_periods(periods),
          m_cutoff(std::find_if(periods.cbegin(), periods.cend(), [](const Period &p) {
                       return p.annee == QLatin1String(kLastCorrected);
                   })->fin)
    {
    }

    void run()
    {
        for (QDate day = kFirstDay; day <= kNow.date(); day = day.addDays(1)) {
            const int weekday = day.dayOfWeek();
            // Two to six requests on a weekday, at most one on a Saturday and none on a Sunday,
            // for which no number is drawn.
            const int count = weekday <= 5   ? m_random.between(2, 6)
                              : weekday == 6 ? m_random.between(0, 1)
                                             : 0;
            for (int i = 0; i < count; ++i) {
                // 27000 seconds are seven and a half hours, so requests arrive between 7:30 and
                // 15:00.
                const QDateTime received(day, QTime(7, 30).addSecs(m_random.between(0, 27000)));
                if (received < kNow)
                    addRequest(received);
            }
        }
        // Closed on the last instant of period 0713, and on the first
        // instant after it.
        const QDate end0713 = period(QStringLiteral("0713")).fin;
        // The two closings are 3 ms apart yet belong to periods 0713 and 0801. A period end
        // compared as midnight of 31 March would miss the first one, and a bound that includes
        // midnight of 1 April would wrongly take the second.
        addBoundaryRequest(QDateTime(end0713, QTime(23, 59, 59, 997)));
        addBoundaryRequest(QDateTime(end0713.addDays(1), QTime(0, 0)));
        // Items are generated request by request, and a late stain can be months younger than its
        // neighbours; this puts them in order of service date. The sort is stable so that items of
        // the same day keep their order of generation, which an ordinary sort does not guarantee.
        std::stable_sort(m_items.begin(), m_items.end(), [](const SoldItem &a, const SoldItem &b) {
            return a.service < b.service;
        });
    }

    // The code must be one that makePeriods() produced, as the search result is used directly.
    const Period &period(const QString &annee) const
    {
        return *std::find_if(m_periods.cbegin(), m_periods.cend(),
                             [&](const Period &p) { return p.annee == annee; });
    }

    QVector<SubRequest> subRequests;
    QVector<Specimen> specimens;
    QVector<Block> blocks;
    QVector<Stain> stains;
    const QVector<SoldItem> &items() const { return m_items; }
    int requestCount() const { return m_requests; }

private:
    QString nextAccessNumber(QChar kind, const QDate &day)
    {
        // Each letter has its own count for each calendar year, starting at 1: the first surgical
        // request of 2005 is S05-000001, and the numbering starts again in January, not in April.
        const QString key = kind + QString::number(day.year());
        return QStringLiteral("%1%2-%3")
            .arg(kind)
            .arg(day.year() % 100, 2, 10, QLatin1Char('0'))
            .arg(++m_sequences[key], 6, 10, QLatin1Char('0'));
    }

    QDateTime between(const QDateTime &after, const QDateTime &before)
    {
        // The result lies strictly between the two instants. When no whole millisecond separates
        // them, or they are in reverse order, it is the first one.
        const qint64 span = after.msecsTo(before);
        return span > 1 ? after.addMSecs(m_random.between(qint64(1), span - 1)) : after;
    }

    QDateTime workingTime(const QDate &day)
    {
        // From 8:00 up to the last millisecond before 18:00.
        return QDateTime(day, QTime(8, 0).addMSecs(m_random.between(0, 10 * 3600 * 1000 - 1)));
    }

    int delayDays(bool surgical)
    {
        if (!surgical)
            return m_random.between(2, 10);
        // Of the surgical requests, 85 % close within 3 to 14 days, 12 % within 15 to 40 and 3 %
        // within 41 to 120. The slow ones close one or several four-week periods after the
        // service, which separates the service period from the one in which the item can be
        // billed.
        const int draw = m_random.between(1, 100);
        if (draw <= 85)
            return m_random.between(3, 14);
        if (draw <= 97)
            return m_random.between(15, 40);
        return m_random.between(41, 120);
    }

    int addSubRequest(const QString &accessNumber, const QDateTime &opened,
                      const QDateTime &closing)
    {
        SubRequest sub;
        sub.accessNumber = accessNumber;
        sub.number = ++m_subRequestNumber;
        // A closing still in the future is not recorded: the sub-request stays open with a status
        // date between its opening and kNow. This relies on the caller passing an opening that is
        // not after kNow.
        if (closing <= kNow) {
            sub.status = kClosed;
            sub.statusDate = closing;
        } else {
            // Still at the bench or waiting for the pathologist's signature.
            sub.status = m_random.chance(50) ? 4 : 7;
            sub.statusDate = between(opened, kNow);
        }
        subRequests << sub;
        return sub.number;
    }

    void addItem(const QString &requisition, const QDate &service, const QString &code,
                 int quantity, const std::optional<QDateTime> &closed)
    {
        // Lets callers pass their counters as they are: a request without special stains produces
        // no line for them. Leaving before the draw below also means that an absent item does not
        // consume a random number.
        if (quantity <= 0)
            return;
        SoldItem item;
        item.service = service;
        item.requisition = requisition;
        item.code = code;
        item.quantity = quantity;
        // Each correction stamped an item at the end of the period in which
        // both the item existed and its request was closed.
        if (closed) {
            // Take a service on 20 December 2007. Closed on 10 January 2008, it is ready in 0711
            // and billed on 2 February; closed on 5 February, it is ready in 0712, whose end is
            // past the cutoff, and stays unbilled. The maximum matters for items added after the
            // closing, where the service date is the later of the two.
            const QDate ready = std::max(closed->date(), service);
            const QDate fin = periodOf(m_periods, ready).fin;
            if (fin <= m_cutoff)
                item.billed = fin;
        }
        // A few items were billed by hand at the end of their own period.
        if (item.billed.isNull() && service <= m_cutoff && m_random.chance(4))
            item.billed = periodOf(m_periods, service).fin;
        m_items << item;
    }

    void addRequest(const QDateTime &received)
    {
        ++m_requests;
        const bool surgical = m_random.chance(78);
        const QString access =
            nextAccessNumber(surgical ? QLatin1Char('S') : QLatin1Char('C'), received.date());
        // The closing falls at least two days after receipt, so it is later than the reception
        // whatever the hours drawn.
        const QDateTime closing = workingTime(received.date().addDays(delayDays(surgical)));
        const int sub = addSubRequest(access, received, closing);
        const std::optional<QDateTime> closed =
            closing <= kNow ? std::optional<QDateTime>(closing) : std::nullopt;
        // Limits the stains to what has already happened: for a request still open they are dated
        // up to kNow, not up to its future closing.
        const QDateTime workEnd = std::min(closing, kNow);

        // These counters become the quantities of the items at the end, so a request yields one
        // line per fee code and not one per block or stain.
        int biopsies = 0;
        int pieces = 0;
        int extraBlocks = 0;
        int special = 0;
        int immuno = 0;
        QVector<int> ownBlocks;
        // A cytology request has a single specimen, without a draw. A surgical one has one, two or
        // three, in 60, 30 and 10 % of cases.
        const int specimenCount = !surgical ? 1 : [&] {
            const int draw = m_random.between(1, 100);
            return draw <= 60 ? 1 : draw <= 90 ? 2 : 3;
        }();
        for (int s = 0; s < specimenCount; ++s) {
            const bool piece = surgical && m_random.chance(25);
            Specimen specimen{sub, ++m_specimenNumber,
                              !surgical ? QStringLiteral("CYT")
                              : piece   ? QStringLiteral("PIE")
                                        : QStringLiteral("BIO")};
            specimens << specimen;
            const int blockCount = !surgical ? 1
                                   : piece   ? m_random.between(2, 6)
                                             : m_random.between(1, 2);
            if (surgical)
                ++(piece ? pieces : biopsies);
            // The first block is covered by the specimen's own fee: a piece cut into four blocks
            // adds three P0310.
            extraBlocks += blockCount - 1;
            for (int b = 0; b < blockCount; ++b) {
                // The letter is the specimen's rank in the request and the digit the block's rank
                // in the specimen: the third block of the second specimen is B3.
                Block block{specimen.number, ++m_blockNumber,
                            QStringLiteral("%1%2").arg(QChar(u'A' + s)).arg(b + 1)};
                blocks << block;
                ownBlocks << block.number;
                // A cytology block gets its one stain and skips the draws for the surgical ones.
                // Neither PAP nor HE is counted, so they appear in Stains without an item of their
                // own.
                if (!surgical) {
                    stains << Stain{block.number, between(received, workEnd),
                                    QStringLiteral("PAP")};
                    continue;
                }
                stains << Stain{block.number, between(received, workEnd), QStringLiteral("HE")};
                if (m_random.chance(12)) {
                    ++special;
                    // The members of a braced list are evaluated from left to right, so the date
                    // is drawn before the code. Moving either draw elsewhere would change the rest
                    // of the history.
                    stains << Stain{
                        block.number, between(received, workEnd),
                        m_random.pick(QVector<QString>{QStringLiteral("PAS"), QStringLiteral("TRI"),
                                                       QStringLiteral("FER")})};
                }
                if (m_random.chance(8)) {
                    ++immuno;
                    stains << Stain{block.number, between(received, workEnd),
                                    m_random.pick(QVector<QString>{QStringLiteral("CK7"),
                                                                   QStringLiteral("CD20"),
                                                                   QStringLiteral("KI67")})};
                }
            }
        }
        const QDate day = received.date();
        if (surgical) {
            addItem(access, day, QStringLiteral("P0110"), biopsies, closed);
            addItem(access, day, QStringLiteral("P0120"), pieces, closed);
            addItem(access, day, QStringLiteral("P0310"), extraBlocks, closed);
            addItem(access, day, QStringLiteral("P0410"), special, closed);
            addItem(access, day, QStringLiteral("P0510"), immuno, closed);
        } else {
            addItem(access, day, QStringLiteral("P0910"), 1, closed);
        }
        // Both additions below are dated from the closing, so a request still open gets neither.
        if (!closed)
            return;

        // A stain asked for after the request was closed: billed on its own.
        if (surgical && m_random.chance(5)) {
            const QDateTime late =
                closing.addDays(m_random.between(5, 200)).addSecs(m_random.between(0, 3600));
            if (late <= kNow) {
                // The stain goes on a block the request already has. Its item has a service date
                // after the closing, so that date decides the billing: closed in June 2007 and
                // stained on 10 September, it is billed at the end of 0706, on 15 September.
                stains << Stain{m_random.pick(ownBlocks), late, QStringLiteral("CK7")};
                addItem(access, late.date(), QStringLiteral("P0510"), 1, closed);
            }
        }
        // A complementary sub-request under the same access number.
        if (m_random.chance(7)) {
            const QDateTime opened = workingTime(closing.date().addDays(m_random.between(1, 20)));
            if (opened <= kNow) {
                const QDateTime closing2 =
                    workingTime(opened.date().addDays(m_random.between(2, 10)));
                // The second sub-request gets no specimen, block or stain, only an item. That item
                // carries the closing of the first one, and as the opening comes at least a day
                // later, the period of the opening is the one that counts.
                addSubRequest(access, opened, closing2);
                addItem(access, opened.date(), QStringLiteral("P0510"), m_random.between(1, 3),
                        closed);
            }
        }
    }

    void addBoundaryRequest(const QDateTime &closing)
    {
        ++m_requests;
        // Six days before the closing puts the services on 25 and 26 March 2008, after the cutoff.
        // Neither item can therefore be stamped or billed by hand, and both stay unbilled whatever
        // the seed.
        const QDateTime received(closing.date().addDays(-6), QTime(10, 0));
        const QString access = nextAccessNumber(QLatin1Char('S'), received.date());
        const int sub = addSubRequest(access, received, closing);
        specimens << Specimen{sub, ++m_specimenNumber, QStringLiteral("BIO")};
        // Relies on the line before having just advanced the specimen counter, as the stain below
        // relies on the block counter advanced here.
        blocks << Block{m_specimenNumber, ++m_blockNumber, QStringLiteral("A1")};
        stains << Stain{m_blockNumber, received.addDays(1), QStringLiteral("HE")};
        addItem(access, received.date(), QStringLiteral("P0110"), 1, closing);
    }

    Random m_random;
    const QVector<Period> &m_periods;
    QDate m_cutoff;
    QVector<SoldItem> m_items;
    QHash<QString, int> m_sequences;
    int m_requests = 0;
    // The counters are incremented before use, so the first numbers are 100001, 500001 and 900001.
    // At the demo's volume the three ranges do not meet, so a join on the wrong number finds no
    // row instead of a plausible one.
    int m_subRequestNumber = 100000;
    int m_specimenNumber = 500000;
    int m_blockNumber = 900000;
};

// A QSQLITE connection that creates its file, for the bulk of the rows.
class SqliteFile {
public:
    // The connection is named after the file's base name, and Qt replaces a connection registered
    // under an existing name. Two objects for files with the same base name must therefore not be
    // alive together.
    explicit SqliteFile(const QString &path)
        : m_name(QStringLiteral("cfp_demo_%1").arg(QFileInfo(path).completeBaseName()))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        if (!db.open()) {
            // The message is composed first, while the handle can still give its error. The handle
            // must then be cleared before removeDatabase(), which expects no QSqlDatabase to be
            // using the connection.
            const QString message = TAdsConnection::describe(
                QStringLiteral("Création de %1 impossible").arg(path), db.lastError());
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_name);
            throw Error(message);
        }
        m_db = db;
    }
    ~SqliteFile()
    {
        if (m_db.isOpen())
            m_db.close();
        // The member would otherwise outlive this body and still hold the connection when it is
        // removed.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    SqliteFile(const SqliteFile &) = delete;
    SqliteFile &operator=(const SqliteFile &) = delete;

    void execAll(const QStringList &statements)
    {
        for (const QString &sql : statements) {
            QSqlQuery query(m_db);
            if (!query.exec(sql))
                throw Error(TAdsConnection::describe(sql, query.lastError()));
        }
    }

    // Prepared once, bound per row, all in one transaction.
    void insert(const QString &table, const QString &sql, const QVector<QVariantList> &rows)
    {
        DatabaseTransaction transaction(m_db, QStringLiteral("de ") + table);
        QSqlQuery query(m_db);
        if (!query.prepare(sql))
            throw Error(TAdsConnection::describe(sql, query.lastError()));
        for (const QVariantList &row : rows) {
            // Values are bound by position, so each row must list them in the order of the columns
            // named in the statement.
            for (int i = 0; i < row.size(); ++i)
                query.bindValue(i, row[i]);
            if (!query.exec())
                throw Error(TAdsConnection::describe(sql, query.lastError()));
        }
        // Resets the prepared statement so that it is no longer active when the transaction
        // commits.
        query.finish();
        transaction.commit();
    }

private:
    QString m_name;
    QSqlDatabase m_db;
};

QVariant dateOrNull(const QDate &date)
{
    // A null variant that still has a type is bound as SQL NULL, which is how an unbilled item is
    // stored; an empty text would be a value.
    return date.isNull() ? QVariant(QMetaType(QMetaType::QString))
                         : QVariant(dates::toSqlText(date));
}

void writeGeneral(const QString &path, const QVector<Period> &periods)
{
    SqliteFile db(path);
    db.execAll(siteschema::generalTables(sqldialect::Engine::Sqlite));
    QVector<QVariantList> rows;
    for (const Period &p : periods)
        rows << QVariantList{p.annee, p.periode, dates::toSqlText(p.debut),
                             dates::toSqlText(p.fin)};
    db.insert(QStringLiteral("Periodes"),
              QStringLiteral("INSERT INTO Periodes (Annee, Periode, Datedebut, Datefin) "
                             "VALUES (?, ?, ?, ?)"),
              rows);
}

void writeDepartement(const QString &path, const Generator &data, const QVector<Period> &periods)
{
    SqliteFile db(path);
    db.execAll(siteschema::departementTables(sqldialect::Engine::Sqlite));
    QVector<QVariantList> rows;
    rows.reserve(data.items().size());
    for (const SoldItem &item : data.items()) {
        // "20" then the period code: characters 3 to 6 hold the code.
        const QString integre = QStringLiteral("20") + periodOf(periods, item.service).annee;
        // Rounds to the cent, so that three units at 17.80 give 53.40 without the residue of
        // binary multiplication.
        const double amount = std::round(item.quantity * fees().value(item.code) * 100.0) / 100.0;
        // The integration period comes from the service date and not from the billing date: a
        // service of 10 January 2008 gives 200711 even when the item is unbilled.
        rows << QVariantList{
            integre, dateOrNull(item.billed),       item.requisition, item.code, item.quantity,
            amount,  dates::toSqlText(item.service)};
    }
    db.insert(QStringLiteral("SVendus"),
              QStringLiteral("INSERT INTO SVendus (periodeIntegre, DateFacturation, "
                             "Requisition, Code, Quantite, Montant, DateService) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?)"),
              rows);
}

// Fills the four tables from sub-requests down to stains, so that each row refers to a number
// already inserted. Each table has its own transaction; a failure midway leaves an incomplete
// file, which disappears with the staging folder.
void writePathology(const QString &path, const Generator &data)
{
    SqliteFile db(path);
    db.execAll(siteschema::pathologyTables(sqldialect::Engine::Sqlite));

    QVector<QVariantList> rows;
    for (const SubRequest &s : data.subRequests)
        rows << QVariantList{s.accessNumber, s.number, s.status, dates::toSqlText(s.statusDate)};
    db.insert(QStringLiteral("subrequests_VN"),
              QStringLiteral("INSERT INTO subrequests_VN (AccessNumber, SubReqNumber, "
                             "SubReqStatus, SubReqStatusDate) VALUES (?, ?, ?, ?)"),
              rows);
    rows.clear();
    for (const Specimen &s : data.specimens)
        rows << QVariantList{s.subRequest, s.number, s.type};
    db.insert(QStringLiteral("Specimens"),
              QStringLiteral("INSERT INTO Specimens (SubReqNumber, Specnum, SpecimenType) VALUES "
                             "(?, ?, ?)"),
              rows);
    rows.clear();
    for (const Block &b : data.blocks)
        rows << QVariantList{b.specimen, b.number, b.label};
    db.insert(QStringLiteral("Blocks"),
              QStringLiteral("INSERT INTO Blocks (SpecNum, BlockNum, BlockLabel) VALUES (?, ?, ?)"),
              rows);
    rows.clear();
    for (const Stain &s : data.stains)
        rows << QVariantList{s.block, dates::toSqlText(s.date), s.code};
    db.insert(
        QStringLiteral("Stains"),
        QStringLiteral("INSERT INTO Stains (BlockNum, StainDate, StainCode) VALUES (?, ?, ?)"),
        rows);
}

void writeText(const QString &path, const QString &text)
{
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and renames it in commit(), so a failure at any of the
    // three steps leaves no half-written file under the final name.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        throw Error(QStringLiteral("Écriture de %1 impossible : %2")
                        .arg(path, systemerror::describeText(file.errorString())));
}

// Paths relative to the configuration folder, so that the same file serves
// while the demo is built aside and once it is in place.
QString clientIni()
{
    // The configuration folder lies two levels below the demo's root, hence "../../data": changing
    // the depth given by configFolder() would break these paths. Only %1 and %2 are replaced;
    // ${remote} stays in the text.
    return QStringLiteral(
               "; Configuration du client de la démonstration, créée par cfp-demo.\n"
               "; Les chemins relatifs partent du dossier de ce fichier.\n"
               "\n"
               "; Base générale (périodes comptables).\n"
               "[alias.Data]\n"
               "engine=sqlite\n"
               "path=../../data/%1\n"
               "\n"
               "; Base du département (réglages d'intégration, articles vendus).\n"
               "[alias.BM]\n"
               "engine=sqlite\n"
               "path=../../data/%2\n"
               "\n"
               "; Serveur de pathologie de type SQL Server (Pathologie 2) : ici le pilote\n"
               "; ODBC de SQLite, ${remote} étant le fichier désigné par PathoAlias.\n"
               "[pathology.sqlserver]\n"
               "connection=\"Driver=SQLite3;Database=${remote}\"\n")
        .arg(QLatin1String(kGeneralFile), QLatin1String(kDepartementFile));
}

QString randomPassword()
{
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    QString password;
    // Draws from the system generator and not from the seeded one, so passwords differ from one
    // build to the next while the history stays the same. The bound leaves out the terminating
    // null character of the alphabet.
    for (int i = 0; i < 24; ++i)
        password +=
            QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(int(sizeof(kAlphabet) - 1))]);
    return password;
}

// Points the client configuration at another folder for the length of a scope, also when an
// exception ends it. The destructor sets an empty path instead of restoring the previous one, so
// two of these must not be nested.
class FolderOverride {
public:
    explicit FolderOverride(const QString &path) { clientconfig::setFolder(path); }
    ~FolderOverride() { clientconfig::setFolder({}); }
    FolderOverride(const FolderOverride &) = delete;
    FolderOverride &operator=(const FolderOverride &) = delete;
};

// Builds the whole demo in `root`; `finalRoot` is where it will live.
Summary build(const QString &root, const QString &finalRoot)
{
    const QString data = QDir(root).filePath(QStringLiteral("data"));
    const QString config = configFolder(root);
    if (!QDir().mkpath(data) || !QDir().mkpath(config))
        throw Error(QStringLiteral("Création des dossiers de %1 impossible").arg(root));

    // Declared before the generator, which keeps a reference to it.
    const QVector<Period> periods = makePeriods();
    Generator generator(periods);
    generator.run();

    writeGeneral(QDir(data).filePath(QLatin1String(kGeneralFile)), periods);
    writeDepartement(QDir(data).filePath(QLatin1String(kDepartementFile)), generator, periods);
    writePathology(QDir(data).filePath(QLatin1String(kPathologyFile)), generator);
    writeText(QDir(config).filePath(QStringLiteral("client.ini")), clientIni());

    DeploymentSettings deployment;
    deployment.ConfigIntegPassword = randomPassword();
    deployment.PathoDefaultPassword = randomPassword();
    settingswriter::writeDeploymentFile(QDir(config).filePath(QStringLiteral("deployment.ini")),
                                        deployment);
    {
        // The alias BM is defined in the client.ini written above, so that file must exist first.
        // The connection is declared after the override and is thus destroyed before the folder is
        // reset.
        const FolderOverride override(config);
        TAdsConnection departement;
        departement.AliasName = QStringLiteral("BM");
        settingswriter::PathologySettings settings;
        settings.Pathologie = 2;
        settings.PathoUser = QStringLiteral("demo");
        settings.PathoPassword = randomPassword();
        // This path is stored in the database, so it has to name the final folder: the staging
        // folder's name no longer exists after the rename.
        settings.PathoAlias = pathologyDatabase(finalRoot);
        settingswriter::writeSettingsRecord(departement, deployment.ConfigIntegPassword, settings);
        // So that a first run in the window shows in "cfp-admin journal list".
        journal::create(departement);
    }

    // Written last: a folder with it is a complete demo.
    {
        QSettings marker(QDir(root).filePath(QLatin1String(kMarker)), QSettings::IniFormat);
        marker.setValue(QStringLiteral("demo/version"), kFormatVersion);
        marker.setValue(QStringLiteral("demo/seed"), qulonglong(kSeed));
        marker.setValue(QStringLiteral("demo/created"),
                        QDateTime::currentDateTime().toString(Qt::ISODate));
        // QSettings defers its writing, so without this call status() could still report no error
        // for a file that cannot be written.
        marker.sync();
        if (marker.status() != QSettings::NoError)
            throw Error(QStringLiteral("Écriture de %1 impossible").arg(marker.fileName()));
    }

    Summary summary;
    summary.folder = finalRoot;
    summary.created = true;
    summary.periods = int(periods.size());
    summary.soldItems = int(generator.items().size());
    summary.unbilledItems = int(std::count_if(generator.items().cbegin(), generator.items().cend(),
                                              [](const SoldItem &i) { return i.billed.isNull(); }));
    summary.requests = generator.requestCount();
    return summary;
}

// Foreign covers a plain file as well as a folder with contents but no marker, the cases prepare()
// must leave untouched.
enum class FolderState { Missing, Empty, Demo, Foreign };

FolderState stateOf(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.exists())
        return FolderState::Missing;
    if (!info.isDir())
        return FolderState::Foreign;
    if (QFileInfo(QDir(folder).filePath(QLatin1String(kMarker))).isFile())
        return FolderState::Demo;
    const QDir dir(folder);
    // Hidden and system entries count as contents: a folder holding nothing but a dot file is
    // Foreign, not Empty.
    return dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
               ? FolderState::Empty
               : FolderState::Foreign;
}

// The files whose presence prepare() requires before it reuses a demo. Their contents are not
// examined.
QStringList demoFiles(const QString &folder)
{
    return {QDir(folder).filePath(QLatin1String(kMarker)),
            QDir(configFolder(folder)).filePath(QStringLiteral("client.ini")),
            QDir(configFolder(folder)).filePath(QStringLiteral("deployment.ini")),
            generalDatabase(folder),
            departementDatabase(folder),
            pathologyDatabase(folder)};
}

} // namespace

QString configHome(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("config"));
}

QString configFolder(const QString &folder)
{
    return QDir(configHome(folder)).filePath(QLatin1String(kAppFolder));
}

QString generalDatabase(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("data/") + QLatin1String(kGeneralFile));
}

QString departementDatabase(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("data/") + QLatin1String(kDepartementFile));
}

QString pathologyDatabase(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("data/") + QLatin1String(kPathologyFile));
}

Summary prepare(const QString &requested, Mode mode)
{
    if (requested.trimmed().isEmpty())
        throw Error(QStringLiteral("Aucun dossier de démonstration n'est indiqué"));
    // A link is followed: the folder it names is the one checked and replaced.
    const QFileInfo given(requested);
    // canonicalFilePath() resolves links but returns an empty text for a path that does not exist,
    // hence the absolute path for a folder still to be created.
    const QString folder =
        QDir::cleanPath(given.exists() ? given.canonicalFilePath() : given.absoluteFilePath());
    const FolderState state = stateOf(folder);
    if (state == FolderState::Foreign) {
        throw Error(QStringLiteral("Le dossier %1 existe et ne contient pas une démonstration : "
                                   "rien n'y est écrit. Indiquez un dossier vide ou inexistant")
                        .arg(folder));
    }
    // An existing demo is kept as it is, and the summary returned then has only its folder filled
    // in. In the other mode the same folder goes on to be rebuilt.
    if (state == FolderState::Demo && mode == Mode::Ensure) {
        for (const QString &file : demoFiles(folder)) {
            if (!QFileInfo(file).isFile()) {
                throw Error(QStringLiteral("La démonstration de %1 est incomplète (%2 manque) : "
                                           "recréez-la avec --reset")
                                .arg(folder, file));
            }
        }
        Summary summary;
        summary.folder = folder;
        return summary;
    }

    // Built aside, then moved in place: the folder is either a whole demo
    // or none.
    const QFileInfo target(folder);
    const QString parent = target.absolutePath();
    if (!QDir().mkpath(parent))
        throw Error(QStringLiteral("Création du dossier %1 impossible").arg(parent));
    // Placed beside the target so that the final step is a plain rename within one parent folder.
    // Until setAutoRemove(false), leaving the function by an exception deletes the unfinished
    // demo.
    QTemporaryDir staging(QDir(parent).filePath(QLatin1Char('.') + target.fileName() +
                                                QStringLiteral(".creation-XXXXXX")));
    if (!staging.isValid()) {
        throw Error(QStringLiteral("Création d'un dossier de travail dans %1 impossible : %2")
                        .arg(parent, systemerror::describeText(staging.errorString())));
    }
    Summary summary = build(staging.path(), folder);

    QString previous;
    if (state == FolderState::Demo) {
        QTemporaryDir aside(QDir(parent).filePath(QLatin1Char('.') + target.fileName() +
                                                  QStringLiteral(".ancienne-XXXXXX")));
        // The temporary folder serves to obtain an unused name; it is removed at once so that the
        // old demo can be renamed to it. This happens only after build() has succeeded, so a
        // failed build leaves the old demo where it was.
        if (!aside.isValid() || !QDir().rmdir(aside.path()) || !QDir().rename(folder, aside.path()))
            throw Error(
                QStringLiteral("Impossible d'écarter l'ancienne démonstration %1").arg(folder));
        // Without this, the end of the block would delete the old demo, now under that name,
        // before the new one is in place.
        aside.setAutoRemove(false);
        previous = aside.path();
    } else if (state == FolderState::Empty && !QDir().rmdir(folder)) {
        throw Error(QStringLiteral("Impossible de remplacer le dossier vide %1").arg(folder));
    }
    if (!QDir().rename(staging.path(), folder)) {
        // Puts the old demo back under its name, so that a failed replacement does not leave the
        // user without one.
        if (!previous.isEmpty())
            QDir().rename(previous, folder);
        throw Error(
            QStringLiteral("Impossible de mettre la démonstration en place dans %1").arg(folder));
    }
    staging.setAutoRemove(false);
    // The old demo is deleted only once the new one is in place. The result is not checked, so a
    // failed deletion leaves a hidden ".ancienne-" folder beside the target without failing the
    // call.
    if (!previous.isEmpty())
        QDir(previous).removeRecursively();
    return summary;
}

} // namespace demo
