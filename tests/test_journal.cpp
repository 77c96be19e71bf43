#include "correction/journal.h"
#include "correction/journal_chain.h"
#include "correction/sold_item_key.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/schema/journal_schema.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/february_data.h"
#include "tests/support/program_run.h"
#include "tests/support/server_sessions.h"
#include "tests/support/site_fixture.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tools/admin_commands.h"
#include "tools/journal_commands.h"

#include <atomic>
#include <functional>
#include <pwd.h>
#include <QApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSqlError>
#include <QSqlQuery>
#include <QtEndian>
#include <QTest>
#include <QThread>
#include <unistd.h>

namespace {

// A site whose client.ini also holds `extraIni` (a [svendus] section).
class KeySite : public testsupport::SiteFixture {
public:
    KeySite(sqldialect::Engine engine, const QString &extraIni) : SiteFixture(engine)
    {
        if (!extraIni.isEmpty()) {
            const QString ini = QString::fromUtf8(
                testsupport::readAll(config().filePath(QStringLiteral("client.ini"))));
            config().writeClientIni(ini + extraIni);
        }
        connection.AliasName = QStringLiteral("BM");
    }

    TAdsConnection connection;
};

using correctiontest::CorrectionFixture;
using correctiontest::FakeRunView;

const QStringList &kPeriods = february::kPeriods;
const QDate kFebruaryEnd(2024, 2, 29);

void execOn(TAdsConnection &connection, const QString &sql)
{
    QSqlQuery query(connection.database());
    if (!query.exec(sql))
        qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
}

// The journal on the site's SVendus, whose key is NoVente.
void createJournal()
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    journal::create(departement);
}

// A001 and C001 are found for February 2024 (C001 by its later stain),
// B001 closes after it, D001 is not closed.
void scenario(CorrectionFixture &fixture, const QStringList &sold)
{
    createJournal();
    fixture.site().addPeriods(kPeriods);
    fixture.site().addSoldItems(sold);
    fixture.site().pathology().addRequests(february::kRequests);
    fixture.site().pathology().addRequests({QStringLiteral("D001|4|13|2024-02-12 10:00:00.000")});
    fixture.site().pathology().addStains(february::kStains);
    fixture.selectPeriod(QStringLiteral("2402"));
}

const QStringList kSold{QStringLiteral("012402a|A001|"),           QStringLiteral("012402b|A001|"),
                        QStringLiteral("012401c|A001|2024-01-31"), QStringLiteral("012402d|B001|"),
                        QStringLiteral("012402e|C001|"),           QStringLiteral("012402f|D001|")};

// NoVente -> DateFacturation ("" for NULL), read through a connection of its own.
QMap<QString, QString> billing()
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    TAdsQuery query(departement);
    query.setSQL(QStringLiteral("SELECT NoVente, DateFacturation FROM SVendus"));
    query.open();
    QMap<QString, QString> result;
    for (int row = 0; row < query.recordCount(); ++row) {
        const QVariant date = query.valueAt(row, QStringLiteral("DateFacturation"));
        result.insert(query.valueAt(row, QStringLiteral("NoVente")).toString(),
                      date.isNull() ? QString() : dates::toSqlText(dates::toDate(date)));
    }
    return result;
}

QStringList changedKeys(const QMap<QString, QString> &before, const QMap<QString, QString> &after)
{
    QStringList keys;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (before.value(it.key()) != it.value())
            keys << it.key();
    }
    keys.sort();
    return keys;
}

struct Journaled {
    QList<journal::Run> runs;
    QList<journal::Item> items; // of the newest run
    QStringList keys;           // its item keys, sorted
};

Journaled readJournal()
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = *journal::find(departement);
    Journaled result;
    result.runs = journal::runs(departement, trace);
    if (!result.runs.isEmpty())
        result.items = journal::items(departement, trace, result.runs.first().id);
    for (const journal::Item &item : std::as_const(result.items))
        result.keys << item.key.join(QLatin1Char(','));
    result.keys.sort();
    return result;
}

// The billing update of a run, with its journal, on a connection of this
// thread: what a second workstation's run does at the same moment. `onWait`
// is the connection's wait callback during the update (SQLite: called from
// its lock waits).
int journaledUpdate(const QString &updateSql, const QStringList &accessNumbers, const QDate &date,
                    const std::function<void()> &onWait = {})
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    TAdsQuery create(departement);
    create.setSQL(QStringLiteral("Create Table \"#PathoClose\" ( AccessNumber Char( 10 ))"));
    create.execSQL();
    TAdsQuery append(departement);
    append.setSQL(QStringLiteral("INSERT INTO #PathoClose (AccessNumber) VALUES (:a)"));
    for (const QString &accessNumber : accessNumbers) {
        append.prepare();
        append.setParam(QStringLiteral("a"), accessNumber);
        append.execSQL();
    }
    journal::RunFacts facts;
    facts.annee = QStringLiteral("2402");
    facts.datefin = date;
    facts.searchStart = date.addDays(-28);
    facts.searchEnd = QDateTime(date, QTime(23, 59, 59, 997));
    facts.searchStartYear = facts.searchStart.addDays(-365);
    const journal::Journal trace = *journal::find(departement);
    departement.setWaitCallback(onWait);
    return journal::runUpdate(departement, trace, updateSql,
                              {{QStringLiteral("DateFinPeriode"), QVariant(date)}}, facts);
}

const auto yesToAll = [](const journal::Run &, const QList<journal::Item> &) { return true; };

// cfp-admin, as the administrator runs it.
testsupport::ProgramRun cfpAdmin(const QStringList &arguments)
{
    return testsupport::runAdmin(arguments);
}

// Four events: run 1 stamps NoVente 1, 2 and 5; 5 is cleared by hand and
// run 2 stamps it again; run 3 stamps nothing; then run 2 is undone.
void chainedRuns(CorrectionFixture &fixture, const QStringList &sold = kSold)
{
    scenario(fixture, sold);
    FakeRunView view;
    fixture.run().correctBilling(view);
    fixture.site().departement().exec(
        QStringLiteral("UPDATE SVendus SET DateFacturation = NULL WHERE NoVente = 5"));
    fixture.run().correctBilling(view);
    fixture.run().correctBilling(view);
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    if (!journal::undo(departement, *journal::find(departement), 2, yesToAll))
        qFatal("the undo of run 2 did not go through");
}

journal::Verification verifyNow()
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    return journal::verify(departement, *journal::find(departement));
}

// The canonical bytes as HACKING.md writes them out, built apart from the
// tool's own encoder: a tag, then a 4-byte big-endian length and the bytes.
class AuditorRecord {
public:
    explicit AuditorRecord(const char *kind) { add('K', kind); }
    AuditorRecord &add(char tag, const QByteArray &value)
    {
        m_bytes += tag;
        char length[4];
        qToBigEndian(quint32(value.size()), length);
        m_bytes += QByteArray(length, 4) + value;
        return *this;
    }
    AuditorRecord &null()
    {
        m_bytes += 'N';
        return *this;
    }
    AuditorRecord &text(const QVariant &value)
    {
        return value.isNull() ? null() : add('T', value.toString().toUtf8());
    }
    AuditorRecord &integer(const QVariant &value)
    {
        return value.isNull() ? null() : add('I', QByteArray::number(value.toLongLong()));
    }
    AuditorRecord &date(const QVariant &value)
    {
        return add('D', dates::toDate(value).toString(QStringLiteral("yyyy-MM-dd")).toLatin1());
    }
    AuditorRecord &stamp(char tag, const QVariant &value)
    {
        const QString text =
            dates::toDateTime(value).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        return add(tag, (tag == 'U' ? text + QLatin1Char('Z') : text).toLatin1());
    }
    AuditorRecord &digest(const QString &hex)
    {
        return hex.isEmpty() ? null() : add('H', QByteArray::fromHex(hex.toLatin1()));
    }
    QString sha256() const
    {
        return QString::fromLatin1(
            QCryptographicHash::hash(m_bytes, QCryptographicHash::Sha256).toHex());
    }

private:
    QByteArray m_bytes;
};

// The process's USER and LOGNAME for the life of the object.
class LoginVariables {
public:
    LoginVariables(const QByteArray &user, const QByteArray &logname)
    {
        set("USER", user);
        set("LOGNAME", logname);
    }
    ~LoginVariables()
    {
        for (const auto &[name, value] : std::as_const(m_saved)) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }
    LoginVariables(const LoginVariables &) = delete;
    LoginVariables &operator=(const LoginVariables &) = delete;

private:
    // Empty: unset.
    void set(const char *name, const QByteArray &value)
    {
        m_saved.append({name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray()});
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    QList<std::pair<const char *, QByteArray>> m_saved;
};

// The account this process runs as, from the system's user database.
QString processAccount()
{
    const struct passwd *entry = getpwuid(geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

} // namespace

class TestJournal : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
    void soldItemKeyComesFromTheCatalogOrClientIni_data();
    void soldItemKeyComesFromTheCatalogOrClientIni();
    void runJournalsExactlyTheRowsItChanged_data();
    void runJournalsExactlyTheRowsItChanged();
    void undoRestoresOnlyWhatStillCarriesTheRunsDate();
    void undoLeavesARowThatIsNoLongerTheRecordedOne_data();
    void undoLeavesARowThatIsNoLongerTheRecordedOne();
    void journalHoldsWhatSVendusHolds_data();
    void journalHoldsWhatSVendusHolds();
    void journalFaultsWriteNothing_data();
    void journalFaultsWriteNothing();
    void concurrentWritersLeaveExactItems_data();
    void concurrentWritersLeaveExactItems();
    void outsideCommitsWhileTheRunWritesLeaveExactItems();
    void runRecordsTheProcessAccount_data();
    void runRecordsTheProcessAccount();
    void digestsAreTheDocumentedBytes();
    void verifyNamesEachEdit_data();
    void verifyNamesEachEdit();
    void upgradeChainsASchemaOneJournal();
};

void TestJournal::soldItemKeyComesFromTheCatalogOrClientIni_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QStringList>("schema");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("expected"); // key text, or the start of the error
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QStringList>("rows");    // SVendus' rows before journal create
    QTest::addColumn<QString>("createError"); // the start of its refusal; empty: created

    const QString columns =
        QStringLiteral("periodeIntegre varchar(20), DateFacturation date, Requisition varchar(10)");
    const auto table = [&](const QString &extra) {
        return QStringLiteral("CREATE TABLE SVendus (%1%2)").arg(columns, extra);
    };
    const auto row = [](const char *name, testsupport::CaseEngine caseEngine =
                                              testsupport::kEveryEngine) -> QTestData & {
        return QTest::newRow(name) << caseEngine;
    };
    row("a one-column primary key")
        << QStringList{table(QStringLiteral(", NoVente integer PRIMARY KEY"))} << QString()
        << QStringLiteral("NoVente (clé primaire)") << false << QStringList() << QString();
    row("a two-column primary key keeps its declared order")
        << QStringList{table(QStringLiteral(", A integer, B integer, PRIMARY KEY (B, A)"))}
        << QString() << QStringLiteral("B, A (clé primaire)") << false << QStringList()
        << QString();
    row("a unique index on NOT NULL columns")
        << QStringList{table(QStringLiteral(", Ligne integer NOT NULL")),
                       QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne)")}
        << QString() << QStringLiteral("Ligne (index unique svendusligne)") << false
        << QStringList() << QString();
    row("a unique index on a nullable column names no row")
        << QStringList{table(QStringLiteral(", Ligne integer")),
                       QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne)")}
        << QString() << QStringLiteral("La table SVendus n'a ni clé primaire") << true
        << QStringList() << QString();
    row("a partial unique index names no row")
        << QStringList{table(QStringLiteral(", Ligne integer NOT NULL")),
                       QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne) "
                                      "WHERE Requisition IS NOT NULL")}
        << QString() << QStringLiteral("La table SVendus n'a ni clé primaire") << true
        << QStringList() << QString();
    row("no key anywhere") << QStringList{table(QString())} << QString()
                           << QStringLiteral("La table SVendus n'a ni clé primaire") << true
                           << QStringList() << QString();
    row("no key in the engine, one named in client.ini")
        << QStringList{table(QStringLiteral(", Ligne integer"))}
        << QStringLiteral("[svendus]\nkey=LIGNE\n")
        << QStringLiteral("Ligne (nommée dans client.ini)") << false << QStringList() << QString();
    row("client.ini names a column the table lacks")
        << QStringList{table(QString())} << QStringLiteral("[svendus]\nkey=Ligne\n")
        << QStringLiteral("La colonne Ligne, nommée comme clé de SVendus") << true << QStringList()
        << QString();
    row("client.ini names another key than the engine's")
        << QStringList{table(QStringLiteral(", NoVente integer PRIMARY KEY"))}
        << QStringLiteral("[svendus]\nkey=Requisition\n")
        << QStringLiteral("La clé de SVendus nommée dans") << true << QStringList() << QString();
    row("no SVendus table") << QStringList{} << QString()
                            << QStringLiteral("La table SVendus n'existe pas") << true
                            << QStringList() << QString();

    // What journal create reads in the rows: one row per key value.
    const QString insert =
        QStringLiteral("INSERT INTO SVendus (periodeIntegre, Requisition, %1) VALUES %2");
    row("client.ini names a column whose values repeat")
        << QStringList{table(QStringLiteral(", Ligne integer NOT NULL"))}
        << QStringLiteral("[svendus]\nkey=Ligne\n")
        << QStringLiteral("Ligne (nommée dans client.ini)") << false
        << QStringList{insert.arg(QStringLiteral("Ligne"),
                                  QStringLiteral("('012402', 'A001', 1), ('012402', 'A002', "
                                                 "2), ('012402', 'A003', 2)"))}
        << QStringLiteral("La clé de SVendus (colonne Ligne) n'est pas unique : la valeur 2 "
                          "revient 2 fois");
    row("client.ini names two columns whose values repeat together")
        << QStringList{table(QStringLiteral(", A integer NOT NULL, B integer NOT NULL"))}
        << QStringLiteral("[svendus]\nkey=A,B\n") << QStringLiteral("A, B (nommée dans client.ini)")
        << false
        << QStringList{insert.arg(QStringLiteral("A, B"),
                                  QStringLiteral("('012402', 'A001', 1, 1), ('012402', "
                                                 "'A002', 1, 2), ('012402', 'A003', 1, 2)"))}
        << QStringLiteral("La clé de SVendus (colonnes A, B) n'est pas unique : la valeur (1, "
                          "2) revient 2 fois");
    row("client.ini names a nullable column that holds a NULL")
        << QStringList{table(QStringLiteral(", Ligne integer"))}
        << QStringLiteral("[svendus]\nkey=Ligne\n")
        << QStringLiteral("Ligne (nommée dans client.ini)") << false
        << QStringList{insert.arg(QStringLiteral("Ligne"),
                                  QStringLiteral("('012402', 'A001', 1), ('012403', 'B002', "
                                                 "NULL)"))}
        << QStringLiteral("La clé de SVendus (colonne Ligne) contient une valeur NULL (ligne "
                          "de Requisition B002, periodeIntegre 012403)");
    row("client.ini names a nullable column of a unique index, without NULL")
        << QStringList{table(QStringLiteral(", Ligne integer")),
                       QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne)")}
        << QStringLiteral("[svendus]\nkey=Ligne\n")
        << QStringLiteral("Ligne (nommée dans client.ini)") << false
        << QStringList{insert.arg(QStringLiteral("Ligne"),
                                  QStringLiteral("('012402', 'A001', 1), ('012402', 'A002', "
                                                 "2)"))}
        << QString();
    // SQLite lets a primary key other than INTEGER hold NULL.
    row("a text primary key that holds a NULL", testsupport::kSqliteCase)
        << QStringList{table(QStringLiteral(", NoVente varchar(10) PRIMARY KEY"))} << QString()
        << QStringLiteral("NoVente (clé primaire)") << false
        << QStringList{insert.arg(QStringLiteral("NoVente"),
                                  QStringLiteral("('012402', 'A001', 'V1'), ('012402', "
                                                 "'A002', NULL)"))}
        << QStringLiteral("La clé de SVendus (colonne NoVente) contient une valeur NULL "
                          "(ligne de Requisition A002, periodeIntegre 012402)");
}

void TestJournal::soldItemKeyComesFromTheCatalogOrClientIni()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QStringList, schema);
    QFETCH(QString, ini);
    QFETCH(QString, expected);
    QFETCH(bool, refused);
    QFETCH(QStringList, rows);
    QFETCH(QString, createError);
    KeySite department(engine, ini);
    department.departement().execAll(schema + rows);
    try {
        const SoldItemKey key = soldItemKey(department.connection);
        QVERIFY2(!refused, qPrintable(key.text()));
        QCOMPARE(key.text().toLower(), expected.toLower());
    } catch (const Error &error) {
        QVERIFY2(refused, qPrintable(error.message()));
        QVERIFY2(error.message().startsWith(expected), qPrintable(error.message()));
        return;
    }
    try {
        const journal::Journal created = journal::create(department.connection);
        QVERIFY2(createError.isEmpty(), qPrintable(created.keyColumns.join(QLatin1Char(','))));
        QVERIFY(journal::find(department.connection));
    } catch (const Error &error) {
        QVERIFY2(!createError.isEmpty(), qPrintable(error.message()));
        QVERIFY2(error.message().startsWith(createError, Qt::CaseInsensitive),
                 qPrintable(error.message()));
        QVERIFY2(error.message().endsWith(QStringLiteral("(le journal n'a pas été créé)")),
                 qPrintable(error.message()));
        QVERIFY(!journal::find(department.connection));
    }
}

void TestJournal::runJournalsExactlyTheRowsItChanged_data()
{
    QTest::addColumn<QStringList>("sold");
    QTest::addColumn<int>("runs");
    QTest::addColumn<int>("lastAdjusted");
    QTest::addColumn<QStringList>("between");       // run before each run after the first
    QTest::addColumn<QStringList>("serverBetween"); // on PostgreSQL when it differs
    QTest::newRow("an ordinary run") << kSold << 1 << 3 << QStringList() << QStringList();
    QTest::newRow("a second run records a run with no item")
        << kSold << 2 << 0 << QStringList() << QStringList();
    QTest::newRow("items already billed are not recorded")
        << QStringList{QStringLiteral("012402a|A001|2024-01-31"), QStringLiteral("012402b|A001|"),
                       QStringLiteral("012402e|C001|2024-02-29")}
        << 1 << 1 << QStringList() << QStringList();
    // The trigger's insert draws from a sequence of its own, one number
    // behind the runs': the items still go under their own run.
    const QStringList audit{QStringLiteral("CREATE TABLE RunAudit (AuditId integer PRIMARY KEY, "
                                           "RunId integer)"),
                            QStringLiteral("CREATE TRIGGER AuditRun AFTER INSERT ON "
                                           "CfpJournalRun BEGIN INSERT INTO RunAudit (RunId) "
                                           "VALUES (NEW.RunId); END")};
    const QStringList serverAudit{
        QStringLiteral("CREATE TABLE RunAudit (AuditId serial PRIMARY KEY, "
                       "RunId bigint)"),
        QStringLiteral("CREATE FUNCTION AuditRun() RETURNS trigger LANGUAGE "
                       "plpgsql AS $$ BEGIN INSERT INTO RunAudit (RunId) "
                       "VALUES (NEW.RunId); RETURN NEW; END $$"),
        QStringLiteral("CREATE TRIGGER AuditRun AFTER INSERT ON "
                       "CfpJournalRun FOR EACH ROW EXECUTE FUNCTION "
                       "AuditRun()")};
    const QStringList rebill{QStringLiteral("UPDATE SVendus SET DateFacturation = NULL "
                                            "WHERE Requisition = 'C001'")};
    QTest::newRow("a trigger on the run table inserts into a table of its own sequence")
        << kSold << 2 << 1 << audit + rebill << serverAudit + rebill;
}

void TestJournal::runJournalsExactlyTheRowsItChanged()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, sold);
    QFETCH(int, runs);
    QFETCH(int, lastAdjusted);
    QFETCH(QStringList, between);
    QFETCH(QStringList, serverBetween);
    if (engine == sqldialect::Engine::Postgresql && !serverBetween.isEmpty())
        between = serverBetween;
    CorrectionFixture fixture(engine);
    scenario(fixture, sold);
    for (int i = 1; i <= runs; ++i) {
        if (i > 1) {
            TAdsConnection departement;
            departement.AliasName = QStringLiteral("BM");
            for (const QString &sql : between)
                execOn(departement, sql);
        }
        const QMap<QString, QString> before = billing();
        FakeRunView view;
        fixture.run().correctBilling(view);
        const QStringList changed = changedKeys(before, billing());
        const Journaled journaled = readJournal();
        QCOMPARE(journaled.runs.size(), i);
        QCOMPARE(journaled.keys, changed);
        QCOMPARE(journaled.runs.first().adjusted, int(changed.size()));
        QCOMPARE(view.adjustedTexts.constLast(),
                 QStringLiteral("Nombre de ligne ajustée : %1").arg(changed.size()));
        for (const journal::Item &item : journaled.items) {
            QVERIFY(item.stillCarries());
            QCOMPARE(item.requisition == QLatin1String("A001") ||
                         item.requisition == QLatin1String("C001"),
                     true);
        }
        if (i == runs)
            QCOMPARE(int(changed.size()), lastAdjusted);
    }
    const journal::Run last = readJournal().runs.first();
    QCOMPARE(last.facts.annee, QStringLiteral("2402"));
    QCOMPARE(last.facts.datefin, kFebruaryEnd);
    QCOMPARE(last.facts.searchStart, QDate(2024, 2, 1));
    QCOMPARE(last.facts.searchEnd, QDateTime(kFebruaryEnd, QTime(23, 59, 59, 997)));
    QCOMPARE(last.facts.searchStartYear, QDate(2023, 2, 1));
    QCOMPARE(last.facts.found, 2);
    QCOMPARE(last.facts.transferred, 2);
    QCOMPARE(last.user, journal::osUser());
    QVERIFY(qAbs(last.atUtc.secsTo(QDateTime::currentDateTimeUtc())) < 600);
}

void TestJournal::undoRestoresOnlyWhatStillCarriesTheRunsDate()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CorrectionFixture fixture(engine);
    scenario(fixture, kSold);
    const QMap<QString, QString> original = billing();
    FakeRunView view;
    fixture.run().correctBilling(view);
    const Journaled first = readJournal();
    QCOMPARE(first.keys.size(), 3);
    const QString rebilled = first.keys[0];
    const QString restamped = first.keys[1];

    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    execOn(departement,
           QStringLiteral("UPDATE SVendus SET DateFacturation = '2024-05-02' WHERE NoVente = %1")
               .arg(rebilled));
    execOn(departement,
           QStringLiteral("UPDATE SVendus SET DateFacturation = NULL WHERE NoVente = %1")
               .arg(restamped));
    fixture.run().correctBilling(view);
    const qint64 secondRun = readJournal().runs.first().id;
    QCOMPARE(readJournal().keys, QStringList{restamped});

    const journal::Journal trace = *journal::find(departement);
    int shownItems = -1;
    const auto yes = [&](const journal::Run &, const QList<journal::Item> &items) {
        shownItems = int(items.size());
        return true;
    };
    const auto no = [](const journal::Run &, const QList<journal::Item> &) { return false; };
    const qint64 firstRun = first.runs.first().id;
    const QMap<QString, QString> beforeUndo = billing();
    QVERIFY(!journal::undo(departement, trace, firstRun, no));
    QCOMPARE(billing(), beforeUndo);

    const std::optional<journal::UndoOutcome> outcome =
        journal::undo(departement, trace, firstRun, yes);
    QVERIFY(outcome);
    QCOMPARE(shownItems, 3);
    QCOMPARE(outcome->restored, 1);
    QCOMPARE(outcome->skipped.size(), 2);
    for (const journal::Item &item : outcome->skipped) {
        const QString key = item.key.join(QLatin1Char(','));
        QVERIFY2(key == rebilled || key == restamped, qPrintable(key));
        QVERIFY(journal::skipReason(item).startsWith(
            key == rebilled ? QStringLiteral("facturée à nouveau")
                            : QStringLiteral("reprise par l'opération")));
        // The date as the listings write it, whatever the locale.
        if (key == rebilled)
            QCOMPARE(journal::skipReason(item),
                     QStringLiteral("facturée à nouveau depuis, au 02/05/2024"));
    }
    QMap<QString, QString> expected = original;
    expected[rebilled] = QStringLiteral("2024-05-02");
    expected[restamped] = dates::toSqlText(kFebruaryEnd);
    QCOMPARE(billing(), expected);

    const journal::Run undone = journal::run(departement, trace, firstRun);
    QVERIFY(undone.undo);
    QCOMPARE(undone.undo->restored, 1);
    QCOMPARE(undone.undo->skipped, 2);
    for (const qint64 id : {firstRun, qint64(999)}) {
        try {
            journal::undo(departement, trace, id, yes);
            QFAIL("a second undo, or one of an unknown run, went through");
        } catch (const Error &error) {
            QVERIFY2(error.message().contains(id == firstRun ? QStringLiteral("déjà été annulée")
                                                             : QStringLiteral("Aucune opération")),
                     qPrintable(error.message()));
        }
    }
    QCOMPARE(billing(), expected);

    // The later run can be undone in turn, back to the original state.
    QVERIFY(journal::undo(departement, trace, secondRun, yes));
    expected[restamped] = QString();
    QCOMPARE(billing(), expected);
}

void TestJournal::undoLeavesARowThatIsNoLongerTheRecordedOne_data()
{
    QTest::addColumn<QStringList>("change");       // after the run, which stamps NoVente 1, 2 and 5
    QTest::addColumn<QStringList>("serverChange"); // on PostgreSQL when it differs
    QTest::addColumn<QString>("reason");           // why the undo leaves NoVente 5
    QTest::addColumn<int>("stillDated");           // rows of NoVente 5 that keep the run's date
    // SQLite gives the highest rowid plus one: a deleted last sale's
    // number goes to the next one. PostgreSQL takes it when told.
    const QString newSale = QStringLiteral("INSERT INTO SVendus (periodeIntegre, DateFacturation, "
                                           "Requisition) VALUES ('012403', '2024-02-29', 'Z900')");
    const QString serverNewSale =
        QStringLiteral("INSERT INTO SVendus (NoVente, periodeIntegre, DateFacturation, "
                       "Requisition) VALUES (5, '012403', '2024-02-29', 'Z900')");
    const QString deleteLast = QStringLiteral("DELETE FROM SVendus WHERE NoVente >= 5");
    QTest::newRow("the number of deleted sales given to a new one, billed at the run's date")
        << QStringList{deleteLast, newSale} << QStringList{deleteLast, serverNewSale}
        << QStringLiteral("n'est plus la ligne inscrite (Requisition Z900 / periodeIntegre "
                          "012403 au lieu de C001 / 012402e)")
        << 1;
    QTest::newRow("the same sale moved to another period")
        << QStringList{QStringLiteral("UPDATE SVendus SET periodeIntegre = '012403' WHERE "
                                      "NoVente = 5")}
        << QStringList()
        << QStringLiteral("n'est plus la ligne inscrite (Requisition C001 / periodeIntegre "
                          "012403 au lieu de C001 / 012402e)")
        << 1;
    QTest::newRow("the number borne by two rows alike")
        << QStringList{QStringLiteral("CREATE TABLE Old AS SELECT * FROM SVendus"),
                       QStringLiteral("DROP TABLE SVendus"),
                       QStringLiteral("CREATE TABLE SVendus (NoVente integer, periodeIntegre "
                                      "varchar(20), DateFacturation date, Requisition "
                                      "varchar(20))"),
                       QStringLiteral("INSERT INTO SVendus SELECT NoVente, periodeIntegre, "
                                      "DateFacturation, "
                                      "Requisition FROM Old"),
                       QStringLiteral("INSERT INTO SVendus SELECT NoVente, periodeIntegre, "
                                      "DateFacturation, Requisition FROM Old WHERE NoVente = "
                                      "5")}
        << QStringList()
        << QStringLiteral("2 lignes de SVendus portent cette clé : aucune n'est remise à vide")
        << 2;
}

void TestJournal::undoLeavesARowThatIsNoLongerTheRecordedOne()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, change);
    QFETCH(QStringList, serverChange);
    if (engine == sqldialect::Engine::Postgresql && !serverChange.isEmpty())
        change = serverChange;
    QFETCH(QString, reason);
    QFETCH(int, stillDated);
    CorrectionFixture fixture(engine);
    scenario(fixture, kSold);
    FakeRunView view;
    fixture.run().correctBilling(view);
    const Journaled journaled = readJournal();
    QCOMPARE(journaled.keys,
             (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("5")}));
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    for (const QString &sql : change)
        execOn(departement, sql);

    // journal show's "La porte encore" and the undo judge alike.
    const journal::Journal trace = *journal::find(departement);
    const qint64 id = journaled.runs.first().id;
    for (const journal::Item &item : journal::items(departement, trace, id)) {
        const bool moved = item.key == QStringList{QStringLiteral("5")};
        QCOMPARE(item.stillCarries(), !moved);
        if (moved)
            QCOMPARE(journal::skipReason(item), reason);
    }
    const auto yes = [](const journal::Run &, const QList<journal::Item> &) { return true; };
    const std::optional<journal::UndoOutcome> outcome = journal::undo(departement, trace, id, yes);
    QVERIFY(outcome);
    QCOMPARE(outcome->restored, 2);
    QCOMPARE(outcome->skipped.size(), 1);
    QCOMPARE(outcome->skipped.first().key, QStringList{QStringLiteral("5")});
    QCOMPARE(journal::skipReason(outcome->skipped.first()), reason);
    const testsupport::TestConnection side =
        testsupport::TestConnection::alias(QStringLiteral("BM"));
    QCOMPARE(side.scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE NoVente = 5 AND "
                                        "DateFacturation = '2024-02-29'"))
                 .toInt(),
             stillDated);
    QCOMPARE(side.scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE NoVente IN (1, 2) AND "
                                        "DateFacturation IS NULL"))
                 .toInt(),
             2);
}

void TestJournal::journalHoldsWhatSVendusHolds_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<bool>("earlierJournal"); // the item columns of an earlier version
    QTest::newRow("long keys, requisitions and periods") << testsupport::kEveryEngine << false;
    // SQLite keeps a value of any length in a varchar: PostgreSQL alone refuses it.
    QTest::newRow("a journal of an earlier version, refused, then widened")
        << testsupport::kServerCase << true;
}

// Values longer than the item columns of an earlier version held
// (varchar(100), varchar(10), varchar(20)): two keys that differ past their
// hundredth character, a Requisition of 14 characters, a period of 25.
void TestJournal::journalHoldsWhatSVendusHolds()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(bool, earlierJournal);
    CorrectionFixture fixture(engine);
    const QString updateSql = fixture.run().QUpdateSVendus.sql();
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    execOn(departement, QStringLiteral("DROP TABLE SVendus"));
    execOn(departement, QStringLiteral("CREATE TABLE SVendus (Ref varchar(200) NOT NULL PRIMARY "
                                       "KEY, periodeIntegre varchar(40), DateFacturation date, "
                                       "Requisition varchar(40))"));
    const QString common = QStringLiteral("R").repeated(110);
    const QString requisition = QStringLiteral("C08-0000000123");
    const QString periode = QStringLiteral("2024-02-ventes-du-service");
    for (const QString &last : {QStringLiteral("1"), QStringLiteral("2")}) {
        execOn(departement, QStringLiteral("INSERT INTO SVendus (Ref, periodeIntegre, Requisition) "
                                           "VALUES ('%1', '%2', '%3')")
                                .arg(common + last, periode, requisition));
    }
    journal::create(departement);
    if (earlierJournal) {
        for (const auto &[column, type] : {std::pair{"Key1", "varchar(100)"},
                                           {"Key2", "varchar(100)"},
                                           {"Key3", "varchar(100)"},
                                           {"Key4", "varchar(100)"},
                                           {"Requisition", "varchar(10)"},
                                           {"periodeIntegre", "varchar(20)"}}) {
            execOn(departement, QStringLiteral("ALTER TABLE CfpJournalItem ALTER COLUMN %1 TYPE %2")
                                    .arg(QLatin1String(column), QLatin1String(type)));
        }
        try {
            journaledUpdate(updateSql, {requisition}, kFebruaryEnd);
            QFAIL("a run went through a journal too narrow for SVendus");
        } catch (const Error &error) {
            QVERIFY2(error.message().contains(
                         QStringLiteral("créé par une version antérieure, ne peut pas tenir toutes "
                                        "les valeurs de SVendus : colonnes Key1 (character "
                                        "varying(100)) pour SVendus.ref (character varying(200)), "
                                        "Requisition (character varying(10)) pour "
                                        "SVendus.requisition (character varying(40)), "
                                        "periodeIntegre (character varying(20)) pour "
                                        "SVendus.periodeintegre (character varying(40))")),
                     qPrintable(error.message()));
        }
        QCOMPARE(readJournal().runs.size(), 0);
        QCOMPARE(testsupport::TestConnection::alias(QStringLiteral("BM"))
                     .scalar(QStringLiteral(
                         "SELECT count(*) FROM SVendus WHERE DateFacturation IS NOT NULL"))
                     .toInt(),
                 0);
        // cfp-admin check says so at the journal's step.
        try {
            admin::journalState(departement);
            QFAIL("check found the narrow journal correct");
        } catch (const Error &error) {
            QVERIFY2(error.message().contains(QStringLiteral("« cfp-admin journal create » les "
                                                             "élargit")),
                     qPrintable(error.message()));
        }
        // journal create on the existing journal widens it, once.
        const QStringList create{QStringLiteral("cfp-admin"), QStringLiteral("journal"),
                                 QStringLiteral("create")};
        QCOMPARE(admin::run(create), admin::kSuccess);
        QCOMPARE(testsupport::TestConnection::alias(QStringLiteral("BM"))
                     .scalar(QStringLiteral("SELECT count(*) FROM information_schema.columns "
                                            "WHERE table_name = 'cfpjournalitem' AND data_type "
                                            "= 'text'"))
                     .toInt(),
                 6);
        QCOMPARE(journal::upgrade(departement, false).widened, QStringList());
        QCOMPARE(admin::run(create), admin::kFailure);
        QVERIFY(admin::journalState(departement).startsWith(QStringLiteral("présent")));
    }

    QCOMPARE(journaledUpdate(updateSql, {requisition}, kFebruaryEnd), 2);
    const Journaled journaled = readJournal();
    QCOMPARE(journaled.keys,
             (QStringList{common + QStringLiteral("1"), common + QStringLiteral("2")}));
    for (const journal::Item &item : journaled.items) {
        QCOMPARE(item.requisition, requisition);
        QCOMPARE(item.periodeIntegre, periode);
        QVERIFY(item.stillCarries());
    }
    const auto yes = [](const journal::Run &, const QList<journal::Item> &) { return true; };
    const std::optional<journal::UndoOutcome> outcome =
        journal::undo(departement, *journal::find(departement), journaled.runs.first().id, yes);
    QVERIFY(outcome);
    QCOMPARE(outcome->restored, 2);
}

void TestJournal::journalFaultsWriteNothing_data()
{
    QTest::addColumn<QStringList>("sabotage");
    QTest::addColumn<QString>("message");
    const QString items =
        QStringLiteral("CREATE TABLE CfpJournalItem (RunId integer NOT NULL, Key1 text NOT NULL, "
                       "Key2 text NOT NULL, Key3 text NOT NULL, Key4 text NOT NULL, Requisition "
                       "text, periodeIntegre text, DateWritten date NOT NULL, Restored integer, "
                       "ItemHash varchar(64)%1)");
    QTest::newRow("a journal of a newer version")
        << QStringList{QStringLiteral("UPDATE CfpJournal SET SchemaVersion = 3")}
        << QStringLiteral("version plus récente");
    QTest::newRow("an item table without one of its columns")
        << QStringList{QStringLiteral("DROP TABLE CfpJournalItem"),
                       items.arg(QString()).remove(QStringLiteral(", Restored integer"))}
        << QStringLiteral("n'a plus la ou les colonnes Restored");
    // SVendus without its key once the journal names rows by NoVente.
    const QStringList keyless{
        QStringLiteral("CREATE TABLE Old AS SELECT * FROM SVendus"),
        QStringLiteral("DROP TABLE SVendus"),
        QStringLiteral("CREATE TABLE SVendus (NoVente integer, periodeIntegre varchar(20), "
                       "DateFacturation date, Requisition varchar(20))"),
        QStringLiteral("INSERT INTO SVendus SELECT NoVente, periodeIntegre, DateFacturation, "
                       "Requisition FROM Old")};
    QTest::newRow("a key value that came to name two rows")
        << keyless + QStringList{QStringLiteral("INSERT INTO SVendus SELECT NoVente, "
                                                "periodeIntegre, DateFacturation, Requisition "
                                                "FROM Old WHERE Requisition = 'D001'")}
        << QStringLiteral("La clé de SVendus (colonne NoVente) n'est pas unique : la valeur 6 "
                          "revient 2 fois");
    QTest::newRow("a key that came to hold a NULL")
        << keyless + QStringList{QStringLiteral("INSERT INTO SVendus (periodeIntegre, "
                                                "Requisition) VALUES ('012402z', 'A001')")}
        << QStringLiteral("La clé de SVendus (colonne NoVente) contient une valeur NULL (ligne "
                          "de Requisition A001, periodeIntegre 012402z)");
    QTest::newRow("an item table that refuses the rows")
        << QStringList{QStringLiteral("DROP TABLE CfpJournalItem"),
                       items.arg(QStringLiteral(", CHECK (RunId < 0)"))}
        << QStringLiteral("La mise à jour des dates de facturation et son journal ont été "
                          "annulés, rien n'a été écrit : Écriture des lignes du journal "
                          "impossible");
}

void TestJournal::journalFaultsWriteNothing()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, sabotage);
    QFETCH(QString, message);
    CorrectionFixture fixture(engine);
    scenario(fixture, kSold);
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    for (const QString &sql : sabotage)
        execOn(departement, sql);
    departement.disconnect();
    const QMap<QString, QString> before = billing();
    FakeRunView view;
    try {
        fixture.run().correctBilling(view);
        QFAIL("the run went through");
    } catch (const Error &error) {
        QVERIFY2(error.message().contains(message, Qt::CaseInsensitive),
                 qPrintable(error.message()));
    }
    QCOMPARE(billing(), before);
    TAdsQuery runs(departement);
    runs.setSQL(QStringLiteral("SELECT count(*) AS n FROM CfpJournalRun"));
    runs.open();
    QCOMPARE(runs.value(QStringLiteral("n")).toInt(), 0);
}

void TestJournal::concurrentWritersLeaveExactItems_data()
{
    QTest::addColumn<bool>("handWriter");
    QTest::newRow("two runs at the same moment") << false;
    QTest::newRow("a writer holding candidate rows commits while the run waits") << true;
}

void TestJournal::concurrentWritersLeaveExactItems()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, handWriter);
    const bool sqlite = engine == sqldialect::Engine::Sqlite;
    if (handWriter && sqlite && !TAdsConnection::callsBackOnSqlite())
        QSKIP("built without the SQLite wait handlers: the run's lock wait cannot be seen");
    CorrectionFixture fixture(engine);
    createJournal();
    QStringList sold;
    for (int i = 0; i < 200; ++i)
        sold << QStringLiteral("012402|A%1|").arg(i % 20, 3, 10, QLatin1Char('0'));
    fixture.site().addSoldItems(sold);
    QStringList accessNumbers;
    for (int i = 0; i < 20; ++i)
        accessNumbers << QStringLiteral("A%1").arg(i, 3, 10, QLatin1Char('0'));
    const QString updateSql = fixture.run().QUpdateSVendus.sql();
    const QMap<QString, QString> before = billing();
    const QString database = engine == sqldialect::Engine::Postgresql
                                 ? testsupport::TestConnection::alias(QStringLiteral("BM"))
                                       .scalar(QStringLiteral("SELECT current_database()"))
                                       .toString()
                                 : QString();

    QSemaphore holding;
    QSemaphore release;
    std::atomic_bool runWaited = false;
    int otherAdjusted = -1;
    QString otherError;
    std::unique_ptr<QThread> other(QThread::create([&] {
        try {
            if (!handWriter) {
                holding.release();
                otherAdjusted = journaledUpdate(updateSql, accessNumbers, QDate(2024, 3, 31));
                return;
            }
            // Bills A000 by hand and adds an unbilled A001 in one transaction
            // that is still open when the run starts.
            TAdsConnection writer;
            writer.AliasName = QStringLiteral("BM");
            execOn(writer, QStringLiteral("BEGIN"));
            execOn(writer, QStringLiteral("UPDATE SVendus SET DateFacturation = '2024-01-15' "
                                          "WHERE Requisition = 'A000'"));
            execOn(writer, QStringLiteral("INSERT INTO SVendus (periodeIntegre, Requisition) "
                                          "VALUES ('012402', 'A001')"));
            holding.release();
            // Commits once the run waits for these rows: the SQLite run calls
            // back from its lock wait, the PostgreSQL run's session waits for
            // a lock. Or once the run has ended without.
            if (database.isEmpty())
                release.tryAcquire(1, testsupport::kLockWaitMs);
            else if (tooltest::waitForSession(database, tooltest::toolSessions() +
                                                            QStringLiteral(" AND ") +
                                                            tooltest::waitingOnALock()) != 0)
                runWaited = true;
            execOn(writer, QStringLiteral("COMMIT"));
        } catch (const Error &error) {
            otherError = error.message();
        }
    }));
    other->start();
    holding.acquire();
    int adjusted = -1;
    QString error;
    const auto waiting = [&] {
        if (!runWaited.exchange(true))
            release.release();
    };
    try {
        adjusted = journaledUpdate(updateSql, accessNumbers, kFebruaryEnd,
                                   handWriter && sqlite ? waiting : std::function<void()>());
    } catch (const Error &e) {
        error = e.message();
    }
    release.release();
    other->wait();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(otherError.isEmpty(), qPrintable(otherError));
    if (handWriter)
        QVERIFY2(runWaited, "the run did not wait for the rows the other writer held");

    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = *journal::find(departement);
    const QMap<QString, QString> after = billing();
    QStringList written; // by this thread's run
    QStringList byOther; // by the other run
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (before.value(it.key(), QStringLiteral("new")).isEmpty() || !before.contains(it.key())) {
            if (it.value() == dates::toSqlText(kFebruaryEnd))
                written << it.key();
            else if (it.value() == QLatin1String("2024-03-31"))
                byOther << it.key();
        }
    }
    std::sort(written.begin(), written.end());
    std::sort(byOther.begin(), byOther.end());
    const QList<journal::Run> runs = journal::runs(departement, trace);
    QCOMPARE(runs.size(), handWriter ? 1 : 2);
    for (const journal::Run &run : runs) {
        QStringList keys;
        for (const journal::Item &item : journal::items(departement, trace, run.id))
            keys << item.key.join(QLatin1Char(','));
        std::sort(keys.begin(), keys.end());
        const bool mine = run.facts.datefin == kFebruaryEnd;
        QCOMPARE(keys, mine ? written : byOther);
        QCOMPARE(run.adjusted, int(keys.size()));
        if (mine)
            QCOMPARE(adjusted, int(keys.size()));
        else
            QCOMPARE(otherAdjusted, int(keys.size()));
    }
    // Every unbilled row of the access numbers was stamped by exactly one run.
    // The writer's new row too on SQLite, where the run begins once the
    // writer is done; PostgreSQL's update began before it was committed and
    // leaves it to the next run.
    QCOMPARE(int(written.size() + byOther.size()),
             handWriter ? 200 - 10 + (database.isEmpty() ? 1 : 0) : 200);
}

// Under READ COMMITTED each statement sees what is committed when it starts.
// Another program commits a candidate X once the run's transaction has
// begun, then, while the run writes its items, bills X by hand and adds a
// candidate Y. Triggers on the journal's tables wait for two advisory locks
// that the test holds: the run stops at its run row, then at its first
// item, and goes on when the test says so.
void TestJournal::outsideCommitsWhileTheRunWritesLeaveExactItems()
{
    CFP_SERVER_ONLY();
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    using testsupport::TestConnection;
    CorrectionFixture fixture(engine);
    createJournal();
    QStringList sold;
    for (int i = 0; i < 20; ++i)
        sold << QStringLiteral("012402|A%1|").arg(i % 4, 3, 10, QLatin1Char('0'));
    fixture.site().addSoldItems(sold);
    const QStringList accessNumbers{QStringLiteral("A000"), QStringLiteral("A001"),
                                    QStringLiteral("A002"), QStringLiteral("A003")};
    const QString updateSql = fixture.run().QUpdateSVendus.sql();

    const TestConnection holder = TestConnection::alias(QStringLiteral("BM"));
    const QString database = holder.scalar(QStringLiteral("SELECT current_database()")).toString();
    constexpr int kRunRow = 4201;
    constexpr int kItems = 4202;
    for (const auto &[table, lock] :
         {std::pair{"CfpJournalRun", kRunRow}, {"CfpJournalItem", kItems}}) {
        holder.exec(
            QStringLiteral("CREATE FUNCTION Hold%1() RETURNS trigger LANGUAGE plpgsql AS $$ "
                           "BEGIN PERFORM pg_advisory_xact_lock_shared(%2); RETURN NEW; "
                           "END $$")
                .arg(QLatin1String(table))
                .arg(lock));
        holder.exec(QStringLiteral("CREATE TRIGGER Hold%1 BEFORE INSERT ON %1 FOR EACH ROW EXECUTE "
                                   "FUNCTION Hold%1()")
                        .arg(QLatin1String(table)));
        holder.exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(lock));
    }
    const auto runWaitsFor = [&](int lock) {
        return tooltest::waitForSession(
                   database, QStringLiteral("pid IN (SELECT pid FROM pg_locks WHERE locktype = "
                                            "'advisory' AND objid = %1 AND NOT granted)")
                                 .arg(lock)) != 0;
    };

    int adjusted = -1;
    QString error;
    std::unique_ptr<QThread> run(QThread::create([&] {
        try {
            adjusted = journaledUpdate(updateSql, accessNumbers, kFebruaryEnd);
        } catch (const Error &e) {
            error = e.message();
        }
    }));
    std::atomic<int> otherPid = 0;
    std::atomic<bool> otherDone = false;
    std::unique_ptr<QThread> other(QThread::create([&] {
        const TestConnection hand = TestConnection::alias(QStringLiteral("BM"));
        otherPid = hand.scalar(QStringLiteral("SELECT pg_backend_pid()")).toInt();
        hand.exec(QStringLiteral("BEGIN"));
        // X, the newest row: billed by hand while still unbilled.
        hand.exec(QStringLiteral("UPDATE SVendus SET DateFacturation = '2024-01-15' WHERE NoVente "
                                 "= (SELECT max(NoVente) FROM SVendus) AND DateFacturation IS "
                                 "NULL"));
        hand.exec(QStringLiteral("INSERT INTO SVendus (periodeIntegre, Requisition) VALUES "
                                 "('012402', 'A001')"));
        hand.exec(QStringLiteral("COMMIT"));
        otherDone = true;
    }));
    // Whatever fails, the run is let go before the threads are waited for.
    const auto release = qScopeGuard([&] {
        holder.exec(QStringLiteral("SELECT pg_advisory_unlock_all()"));
        run->wait();
        other->wait();
    });

    run->start();
    QVERIFY2(runWaitsFor(kRunRow), "the run never reached its run row");
    holder.exec(QStringLiteral("INSERT INTO SVendus (periodeIntegre, Requisition) VALUES "
                               "('012402', 'A000')"));
    holder.exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kRunRow));
    QVERIFY2(runWaitsFor(kItems), "the run never reached its items");
    other->start();
    // The other program either commits, or waits for a row the run holds.
    const QDeadlineTimer deadline(60000);
    bool otherWaits = false;
    while (!otherDone && !otherWaits && !deadline.hasExpired()) {
        otherWaits =
            otherPid != 0 &&
            holder.scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = "
                                         "%1 AND wait_event_type = 'Lock'")
                              .arg(otherPid.load()))
                    .toInt() > 0;
        if (!otherWaits)
            QThread::msleep(10);
    }
    QVERIFY2(otherDone || otherWaits, "the other program neither committed nor waited");
    holder.exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kItems));
    run->wait();
    other->wait();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(otherDone);

    // The items are the rows that carry the run's date, no more, no less.
    QStringList stamped;
    const QMap<QString, QString> after = billing();
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (it.value() == dates::toSqlText(kFebruaryEnd))
            stamped << it.key();
    }
    stamped.sort();
    const Journaled journaled = readJournal();
    QCOMPARE(journaled.runs.size(), 1);
    QCOMPARE(journaled.keys, stamped);
    QCOMPARE(journaled.runs.first().adjusted, int(stamped.size()));
    QCOMPARE(adjusted, int(stamped.size()));

    // The undo then puts back exactly those rows, and nothing else.
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = *journal::find(departement);
    const auto yes = [](const journal::Run &, const QList<journal::Item> &) { return true; };
    const std::optional<journal::UndoOutcome> outcome =
        journal::undo(departement, trace, journaled.runs.first().id, yes);
    QVERIFY(outcome);
    QCOMPARE(outcome->restored, int(stamped.size()));
    QCOMPARE(outcome->skipped.size(), 0);
    QMap<QString, QString> expected = after;
    for (const QString &key : std::as_const(stamped))
        expected[key] = QString();
    QCOMPARE(billing(), expected);
}

void TestJournal::runRecordsTheProcessAccount_data()
{
    QTest::addColumn<QByteArray>("user"); // empty: unset; "@": the account's own name
    QTest::addColumn<QByteArray>("logname");
    QTest::addColumn<QString>("beside"); // what follows the account's name
    QTest::newRow("USER naming another account is shown beside the process's own")
        << QByteArray("autre") << QByteArray("@") << QStringLiteral(" (USER=autre)");
    QTest::newRow("USER and LOGNAME each naming another")
        << QByteArray("autre") << QByteArray("tiers")
        << QStringLiteral(" (USER=autre, LOGNAME=tiers)");
    QTest::newRow("USER and LOGNAME naming the account add nothing")
        << QByteArray("@") << QByteArray("@") << QString();
    QTest::newRow("without USER nor LOGNAME, the account still")
        << QByteArray() << QByteArray() << QString();
}

// USER and LOGNAME are whatever started the program: the journal's user is
// the account the process runs as.
void TestJournal::runRecordsTheProcessAccount()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, logname);
    QFETCH(QString, beside);
    const QString account = processAccount();
    QVERIFY(!account.isEmpty());
    const QByteArray own = account.toLocal8Bit();
    const LoginVariables variables(user == "@" ? own : user, logname == "@" ? own : logname);
    CorrectionFixture fixture(engine);
    scenario(fixture, kSold);
    FakeRunView view;
    fixture.run().correctBilling(view);
    QCOMPARE(readJournal().runs.first().user, account + beside);
}

// An auditor recomputes every digest from the rows and HACKING.md alone.
void TestJournal::digestsAreTheDocumentedBytes()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CorrectionFixture fixture(engine);
    // Numbers 10 to 12 come before 2 as bytes: the items are chained in
    // another order than the update returns them.
    QStringList sold = kSold;
    for (int i = 0; i < 6; ++i)
        sold << QStringLiteral("012402g|A001|");
    chainedRuns(fixture, sold);
    const journal::Verification verification = verifyNow();
    QVERIFY2(verification.intact, qPrintable(verification.finding));
    QCOMPARE(verification.head.events, 4);

    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    TAdsQuery runs(departement);
    runs.setSQL(QStringLiteral("SELECT * FROM CfpJournalRun ORDER BY RunId"));
    runs.open();
    QCOMPARE(runs.recordCount(), 3);
    TAdsQuery items(departement);
    items.setSQL(QStringLiteral("SELECT * FROM CfpJournalItem ORDER BY RunId"));
    items.open();
    // Each item's digest, and the run's items in key order (UTF-8 bytes).
    QMap<qint64, QMap<QByteArray, std::pair<QString, QVariant>>> itemsOf;
    for (int row = 0; row < items.recordCount(); ++row) {
        const auto value = [&](const char *name) {
            return items.valueAt(row, QLatin1String(name));
        };
        AuditorRecord record("cfp-journal/item/2");
        record.integer(value("RunId"));
        QByteArray order;
        for (const char *key : {"Key1", "Key2", "Key3", "Key4"}) {
            record.text(value(key));
            order += value(key).toString().toUtf8() + '\0';
        }
        const QString digest = record.text(value("Requisition"))
                                   .text(value("periodeIntegre"))
                                   .date(value("DateWritten"))
                                   .sha256();
        QCOMPARE(value("ItemHash").toString(), digest);
        itemsOf[value("RunId").toLongLong()].insert(order, {digest, value("Restored")});
    }
    QString previous;
    for (int row = 0; row < runs.recordCount(); ++row) {
        const auto value = [&](const char *name) { return runs.valueAt(row, QLatin1String(name)); };
        const auto &own = itemsOf[value("RunId").toLongLong()];
        AuditorRecord record("cfp-journal/run/2");
        record.digest(previous).integer(value("RunSeq")).integer(value("RunId"));
        record.stamp('U', value("RunAtUtc"));
        for (const char *text : {"OsUser", "Machine", "ToolVersion", "Annee"})
            record.text(value(text));
        record.date(value("Datefin")).date(value("SearchStart"));
        record.stamp('L', value("SearchEnd")).date(value("SearchStartYear"));
        for (const char *count : {"Found", "Transferred", "Adjusted"})
            record.integer(value(count));
        record.integer(own.size());
        for (const auto &[digest, restored] : own)
            record.digest(digest);
        QCOMPARE(value("RunSeq").toInt(), row + 1);
        QCOMPARE(value("RunHash").toString(), record.sha256());
        previous = value("RunHash").toString();
    }
    // The undo of run 2, the fourth event.
    const int row = 1;
    const auto value = [&](const char *name) { return runs.valueAt(row, QLatin1String(name)); };
    AuditorRecord undo("cfp-journal/undo/2");
    undo.digest(previous).integer(value("UndoSeq")).integer(value("RunId"));
    undo.stamp('U', value("UndoneAtUtc")).text(value("UndoneBy")).text(value("UndoneOn"));
    undo.integer(value("Restored")).integer(value("Skipped"));
    const auto &undone = itemsOf[2];
    undo.integer(undone.size());
    for (const auto &[digest, restored] : undone) {
        // The undo marks each item it restored.
        QCOMPARE(restored.isNull() ? -1 : restored.toInt(), 1);
        undo.digest(digest).integer(restored);
    }
    QCOMPARE(value("UndoSeq").toInt(), 4);
    QCOMPARE(value("UndoHash").toString(), undo.sha256());
    QCOMPARE(verification.head.hash, undo.sha256());

    // cfp-admin says so, with the head that journal list shows.
    const testsupport::ProgramRun verified =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("verify")});
    QCOMPARE(verified.exitCode, 0);
    QVERIFY2(verified.out.contains(QStringLiteral("Chaîne du journal intacte : tête %1 (4 "
                                                  "événement(s))")
                                       .arg(verification.head.hash.left(16))),
             qPrintable(verified.describe()));
    const testsupport::ProgramRun listed =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("list")});
    QCOMPARE(listed.exitCode, 0);
    QVERIFY2(listed.out.contains(QStringLiteral("Tête de la chaîne : %1 (4 événement(s))")
                                     .arg(verification.head.hash.left(16))),
             qPrintable(listed.describe()));
}

void TestJournal::verifyNamesEachEdit_data()
{
    QTest::addColumn<QStringList>("edit"); // of the journal of chainedRuns()
    QTest::addColumn<QString>("finding");  // its start
    const QString zeros(64, QLatin1Char('0'));
    const QString runColumns =
        QStringLiteral("RunAtUtc, OsUser, Machine, ToolVersion, Annee, Datefin, SearchStart, "
                       "SearchEnd, SearchStartYear, Found, Transferred, Adjusted");
    QTest::newRow("an item's date")
        << QStringList{QStringLiteral("UPDATE CfpJournalItem SET DateWritten = '2024-03-31' WHERE "
                                      "RunId = 1 AND Key1 = '2'")}
        << QStringLiteral("La ligne de clé 2 de l'opération n° 1 a été "
                          "modifiée");
    QTest::newRow("an item's Requisition made NULL")
        << QStringList{QStringLiteral("UPDATE CfpJournalItem SET Requisition = NULL WHERE "
                                      "RunId = 1 AND Key1 = '1'")}
        << QStringLiteral("La ligne de clé 1 de l'opération n° 1 a été modifiée");
    QTest::newRow("an item deleted")
        << QStringList{QStringLiteral("DELETE FROM CfpJournalItem WHERE RunId = 1 AND Key1 = '5'")}
        << QStringLiteral("1 ligne(s) de l'opération n° 1 manquent : elle en a inscrit 3, le "
                          "journal en a 2");
    QTest::newRow("an item added")
        << QStringList{QStringLiteral(
               "INSERT INTO CfpJournalItem (RunId, Key1, Key2, Key3, Key4, Requisition, "
               "periodeIntegre, DateWritten) VALUES (3, '6', '', '', '', 'D001', '012402f', "
               "'2024-02-29')")}
        << QStringLiteral("La ligne de clé 6 de l'opération n° 3 a été ajoutée");
    QTest::newRow("an item's digest")
        << QStringList{QStringLiteral("UPDATE CfpJournalItem SET ItemHash = '%1' "
                                      "WHERE RunId = 1 AND Key1 = '1'")
                           .arg(zeros)}
        << QStringLiteral("La ligne de clé 1 de l'opération n° 1 a été "
                          "modifiée");
    QTest::newRow("a run deleted in the middle")
        << QStringList{QStringLiteral("DELETE FROM CfpJournalItem WHERE RunId = 2"),
                       QStringLiteral("DELETE FROM CfpJournalRun WHERE RunId = 2")}
        << QStringLiteral("L'événement n° 2 de la chaîne manque, entre l'opération n° 1 et "
                          "l'opération n° 3");
    QTest::newRow("the last run deleted")
        << QStringList{QStringLiteral("DELETE FROM CfpJournalRun WHERE RunId = 3")}
        << QStringLiteral("L'événement n° 3 de la chaîne manque, entre l'opération n° 2 et "
                          "l'annulation de l'opération n° 2");
    QTest::newRow("a run inserted in the middle of the chain")
        << QStringList{QStringLiteral("INSERT INTO CfpJournalRun (%1, RunSeq, RunHash) "
                                      "SELECT %1, 2, RunHash FROM CfpJournalRun WHERE RunId "
                                      "= 1")
                           .arg(runColumns)}
        << QStringLiteral("L'opération n° 4 a été ajoutée : sa place n° 2 dans la chaîne");
    QTest::newRow("a run added outside the chain")
        << QStringList{QStringLiteral("INSERT INTO CfpJournalRun (%1) SELECT %1 FROM "
                                      "CfpJournalRun WHERE RunId = 1")
                           .arg(runColumns)}
        << QStringLiteral("L'opération n° 4 a été ajoutée : elle n'a pas de place dans la "
                          "chaîne");
    QTest::newRow("a run's field")
        << QStringList{QStringLiteral("UPDATE CfpJournalRun SET OsUser = 'autre' WHERE RunId "
                                      "= 1")}
        << QStringLiteral("L'opération n° 1 ne correspond plus à son empreinte");
    QTest::newRow("a run's digest")
        << QStringList{QStringLiteral("UPDATE CfpJournalRun SET RunHash = '%1' WHERE RunId = 2")
                           .arg(zeros)}
        << QStringLiteral("L'opération n° 2 ne correspond plus à son empreinte");
    QTest::newRow("an undo's counts")
        << QStringList{QStringLiteral("UPDATE CfpJournalRun SET Restored = 0, Skipped = 1 "
                                      "WHERE RunId = 2")}
        << QStringLiteral("L'annulation de l'opération n° 2 ne correspond plus à son "
                          "empreinte");
    QTest::newRow("an item's undo mark")
        << QStringList{QStringLiteral("UPDATE CfpJournalItem SET Restored = 0 WHERE RunId = 2")}
        << QStringLiteral("L'annulation de l'opération n° 2 ne correspond plus à son "
                          "empreinte");
    QTest::newRow("an undo erased")
        << QStringList{QStringLiteral("UPDATE CfpJournalRun SET UndoneAtUtc = NULL, UndoneBy "
                                      "= NULL, UndoneOn = NULL, Restored = NULL, Skipped = "
                                      "NULL, UndoSeq = NULL, UndoHash = NULL WHERE RunId = 2"),
                       QStringLiteral("UPDATE CfpJournalItem SET Restored = NULL WHERE RunId "
                                      "= 2")}
        << QStringLiteral("Le ou les 1 dernier(s) événement(s) de la chaîne manquent (la "
                          "table CfpJournal en compte 4, le journal 3)");
    QTest::newRow("the recorded head")
        << QStringList{QStringLiteral("UPDATE CfpJournal SET ChainHead = '%1'").arg(zeros)}
        << QStringLiteral("La tête de la chaîne enregistrée dans la table CfpJournal (4 "
                          "événement(s), 0000000000000000) n'est pas celle du journal");
}

// A hand edit of the journal is named by verify, by cfp-admin, and an undo
// refuses to append to the broken chain.
void TestJournal::verifyNamesEachEdit()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, edit);
    QFETCH(QString, finding);
    CorrectionFixture fixture(engine);
    chainedRuns(fixture);
    const journal::Verification intact = verifyNow();
    QVERIFY2(intact.intact, qPrintable(intact.finding));
    fixture.site().departement().execAll(edit);

    const journal::Verification broken = verifyNow();
    QVERIFY(!broken.intact);
    QVERIFY2(broken.finding.startsWith(finding), qPrintable(broken.finding));
    const testsupport::ProgramRun verified =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("verify")});
    QCOMPARE(verified.exitCode, 4);
    QVERIFY2(verified.out.startsWith(QStringLiteral("Chaîne du journal rompue : ") + finding),
             qPrintable(verified.describe()));

    const QMap<QString, QString> before = billing();
    const QString journalBefore = fixture.site()
                                      .departement()
                                      .scalar(QStringLiteral("SELECT ChainLength FROM CfpJournal"))
                                      .toString();
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const QString refused = testsupport::errorOf(
        [&] { journal::undo(departement, *journal::find(departement), 1, yesToAll); });
    QVERIFY2(refused.startsWith(QStringLiteral("L'opération n° 1 ne peut pas être annulée : la "
                                               "chaîne du journal ne se vérifie pas (") +
                                finding),
             qPrintable(refused));
    QCOMPARE(billing(), before);
    QCOMPARE(fixture.site()
                 .departement()
                 .scalar(QStringLiteral("SELECT ChainLength FROM CfpJournal"))
                 .toString(),
             journalBefore);
}

// A journal of schema 1, with runs and an undo, upgraded: what it holds is
// chained as it stands, and runs go on the chain from then on.
void TestJournal::upgradeChainsASchemaOneJournal()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CorrectionFixture fixture(engine);
    scenario(fixture, kSold);
    const testsupport::TestConnection side = fixture.site().departement();
    // Schema 1's tables are schema 2's without the chain's columns.
    for (const journalschema::AddedColumn &column : journalschema::chainColumns())
        side.exec(QStringLiteral("ALTER TABLE %1 DROP COLUMN %2").arg(column.table, column.name));
    side.exec(QStringLiteral("UPDATE CfpJournal SET SchemaVersion = 1"));
    FakeRunView view;
    fixture.run().correctBilling(view);
    side.exec(QStringLiteral("UPDATE SVendus SET DateFacturation = NULL WHERE NoVente = 5"));
    fixture.run().correctBilling(view);
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    QVERIFY(journal::undo(departement, *journal::find(departement), 2, yesToAll));
    const Journaled unchained = readJournal();
    QCOMPARE(unchained.runs.size(), 2);

    const testsupport::ProgramRun noChain =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("verify")});
    QCOMPARE(noChain.exitCode, 1);
    QVERIFY2(noChain.err.contains(QStringLiteral("« cfp-admin journal create --upgrade » "
                                                 "l'enchaîne")),
             qPrintable(noChain.describe()));

    const testsupport::ProgramRun upgraded = cfpAdmin(
        {QStringLiteral("journal"), QStringLiteral("create"), QStringLiteral("--upgrade")});
    QCOMPARE(upgraded.exitCode, 0);
    QVERIFY2(upgraded.out.contains(QStringLiteral("du schéma 1 au schéma 2, en une transaction : "
                                                  "3 événement(s)")),
             qPrintable(upgraded.describe()));
    journal::Verification verification = verifyNow();
    QVERIFY2(verification.intact, qPrintable(verification.finding));
    QCOMPARE(verification.head.events, 3);
    QCOMPARE(verification.head.chainedAtUpgrade, 3);
    const Journaled chained = readJournal();
    QCOMPARE(chained.runs.size(), 2);
    for (qsizetype i = 0; i < chained.runs.size(); ++i) {
        QCOMPARE(chained.runs[i].id, unchained.runs[i].id);
        QCOMPARE(chained.runs[i].adjusted, unchained.runs[i].adjusted);
        QCOMPARE(bool(chained.runs[i].undo), bool(unchained.runs[i].undo));
        QCOMPARE(chained.runs[i].hash.size(), 64);
    }

    // The next run goes on the chain; a second upgrade changes nothing.
    fixture.run().correctBilling(view);
    verification = verifyNow();
    QVERIFY2(verification.intact, qPrintable(verification.finding));
    QCOMPARE(verification.head.events, 4);
    const testsupport::ProgramRun again = cfpAdmin(
        {QStringLiteral("journal"), QStringLiteral("create"), QStringLiteral("--upgrade")});
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(again.out.contains(QStringLiteral("déjà au schéma 2, enchaîné : rien n'a été "
                                               "modifié")),
             qPrintable(again.describe()));
    QCOMPARE(verifyNow().head.hash, verification.head.hash);

    // An edit of a run chained by the upgrade is named.
    side.exec(QStringLiteral("UPDATE CfpJournalItem SET DateWritten = '2024-03-31' WHERE RunId = "
                             "1 AND Key1 = '2'"));
    QCOMPARE(verifyNow().finding,
             QStringLiteral("La ligne de clé 2 de l'opération n° 1 a été modifiée : elle ne "
                            "correspond plus à ce que l'opération a inscrit"));
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    TestJournal test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_journal.moc"
