#include "tests/support/correction_fixture.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/config/client_config.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QThread>
#include <QUuid>

namespace correctiontest {

void FakeRunView::statusUpdate(const QString &text)
{
    statuses << text;
    processMessages();
}

void FakeRunView::showGauge(int maximum)
{
    gaugeMaximums << maximum;
    gaugeProgress << 0;
    gaugeVisible = true;
}

void FakeRunView::setGaugeProgress(int progress)
{
    gaugeProgress << progress;
    if (onGaugeProgress)
        onGaugeProgress(progress);
}

void FakeRunView::hideGauge()
{
    ++gaugeHides;
    gaugeVisible = false;
}

void FakeRunView::processMessages()
{
    ++processed;
}

bool FakeRunView::confirm(const QString &message)
{
    confirmations << message;
    if (onConfirm)
        onConfirm();
    return answer;
}

namespace {

QAtomicInt g_fixtureCounter;

constexpr auto kDateTimeFormat = "yyyy-MM-dd HH:mm:ss.zzz";

bool isPostgres(const QString &engine)
{
    return engine == QLatin1String("postgresql");
}

// The login the pathology connection uses on the test server: one role per
// process, with a password made up here.
struct PathologyRole {
    QString name;
    QString password;
};

const PathologyRole &pathologyRole()
{
    static const PathologyRole role = [] {
        // Suites run in parallel on one server: a shared role would have its
        // password changed under another process's feet.
        PathologyRole r{
            QStringLiteral("cfp_patho_reader_%1").arg(QCoreApplication::applicationPid()),
            QUuid::createUuid().toString(QUuid::Id128)};
        testsupport::ensurePgRole(r.name, r.password);
        return r;
    }();
    return role;
}

QString openSqliteSide(const QString &name, const QString &path)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    if (!db.open())
        qFatal("fixture: cannot open %s: %s", qPrintable(path), qPrintable(db.lastError().text()));
    return name;
}

QString openPgSide(const QString &name, const QString &database)
{
    QSqlDatabase db = testsupport::openPgConnection(name, database);
    if (!db.isOpen())
        qFatal("fixture: cannot open %s: %s", qPrintable(database),
               qPrintable(db.lastError().text()));
    QSqlQuery setup(db);
    // As the tool's own sessions: what is stored is what is read.
    if (!setup.exec(QStringLiteral("SET TimeZone = 'UTC'")))
        qFatal("fixture: %s", qPrintable(setup.lastError().text()));
    return name;
}

QString openSide(const QString &name, const clientconfig::AliasTarget &target)
{
    if (target.engine == clientconfig::AliasTarget::Engine::Postgresql)
        return openPgSide(name, target.database);
    return openSqliteSide(name, target.path);
}

QDateTime parseDateTime(const QString &text)
{
    QDateTime value = QDateTime::fromString(text, QLatin1String(kDateTimeFormat));
    if (!value.isValid())
        qFatal("fixture: bad date-time %s", qPrintable(text));
    return value;
}

QDate parseDate(const QString &text)
{
    if (text.isEmpty())
        return {};
    const QDate value = QDate::fromString(text, Qt::ISODate);
    if (!value.isValid())
        qFatal("fixture: bad date %s", qPrintable(text));
    return value;
}

QStringList fieldsOf(const QString &row, int count)
{
    QStringList fields = row.split(QLatin1Char('|'));
    if (fields.size() != count)
        qFatal("fixture: row \"%s\" needs %d fields", qPrintable(row), count);
    return fields;
}

QVariant nullableDate(const QDate &date)
{
    return date.isValid() ? QVariant(dates::toSqlText(date))
                          : QVariant(QMetaType(QMetaType::QString));
}

void sideExec(const QString &connection, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    // PostgreSQL cannot prepare DDL.
    if (values.isEmpty()) {
        if (!query.exec(sql))
            qFatal("fixture: %s\n%s", qPrintable(query.lastError().text()), qPrintable(sql));
        return;
    }
    if (!query.prepare(sql))
        qFatal("fixture: %s\n%s", qPrintable(query.lastError().text()), qPrintable(sql));
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        qFatal("fixture: %s\n%s", qPrintable(query.lastError().text()), qPrintable(sql));
}

void closeSide(const QString &name)
{
    if (name.isEmpty())
        return;
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
}

} // namespace

QString createSVendusSql()
{
    return QStringLiteral("CREATE TABLE SVendus (periodeIntegre varchar(20), "
                          "DateFacturation date, Requisition varchar(20));\n"
                          "CREATE INDEX SVendusRequisition ON SVendus (Requisition);");
}

PathologyDatabase::PathologyDatabase(const QString &engine, const QString &folder)
    : m_postgres(isPostgres(engine))
{
    const QString id = QString::number(g_fixtureCounter.fetchAndAddRelaxed(1));
    m_side = QStringLiteral("fixture_pathology_") + id;
    if (m_postgres) {
        m_remote = testsupport::createPgDatabase(QStringLiteral("patho"));
        openPgSide(m_side, m_remote);
    } else {
        m_remote = QDir(folder).filePath(QStringLiteral("pathology_%1.sqlite").arg(id));
        openSqliteSide(m_side, m_remote);
    }
    // SQLite compares the stored text, in the one date-time form.
    const QString timestamp = m_postgres ? QStringLiteral("timestamp(3)") : QStringLiteral("text");
    sideExec(m_side, QStringLiteral("CREATE TABLE subrequests_VN (AccessNumber varchar(10) NOT "
                                    "NULL, SubReqNumber integer, SubReqStatus integer, "
                                    "SubReqStatusDate %1)")
                         .arg(timestamp));
    sideExec(m_side,
             QStringLiteral("CREATE TABLE Specimens (SubReqNumber integer, Specnum integer)"));
    sideExec(m_side, QStringLiteral("CREATE TABLE Blocks (SpecNum integer, BlockNum integer)"));
    sideExec(m_side,
             QStringLiteral("CREATE TABLE Stains (BlockNum integer, StainDate %1)").arg(timestamp));
    if (m_postgres) {
        const PathologyRole &role = pathologyRole();
        m_user = role.name;
        m_password = role.password;
        sideExec(
            m_side,
            QStringLiteral("GRANT SELECT ON ALL TABLES IN SCHEMA public TO \"%1\"").arg(m_user));
    }
}

PathologyDatabase::~PathologyDatabase()
{
    closeSide(m_side);
}

QString PathologyDatabase::clientIniSection() const
{
    return m_postgres ? testsupport::pathologyPgSection() : testsupport::pathologySqliteSection();
}

void PathologyDatabase::addRequest(const QString &accessNumber, int subReqNumber, int status,
                                   const QDateTime &statusDate)
{
    sideExec(m_side,
             QStringLiteral("INSERT INTO subrequests_VN (AccessNumber, SubReqNumber, "
                            "SubReqStatus, SubReqStatusDate) VALUES (?, ?, ?, ?)"),
             {accessNumber, subReqNumber, status, dates::toSqlText(statusDate)});
}

void PathologyDatabase::addStain(int subReqNumber, const QDateTime &stainDate)
{
    const int specimen = m_nextSpecimen++;
    sideExec(m_side, QStringLiteral("INSERT INTO Specimens (SubReqNumber, Specnum) VALUES (?, ?)"),
             {subReqNumber, specimen});
    sideExec(m_side, QStringLiteral("INSERT INTO Blocks (SpecNum, BlockNum) VALUES (?, ?)"),
             {specimen, 1000 + specimen});
    sideExec(m_side, QStringLiteral("INSERT INTO Stains (BlockNum, StainDate) VALUES (?, ?)"),
             {1000 + specimen, dates::toSqlText(stainDate)});
}

void PathologyDatabase::addRequests(const QStringList &rows)
{
    for (const QString &row : rows) {
        const QStringList f = fieldsOf(row, 4);
        addRequest(f[0], f[1].toInt(), f[2].toInt(), parseDateTime(f[3]));
    }
}

void PathologyDatabase::addStains(const QStringList &rows)
{
    for (const QString &row : rows) {
        const QStringList f = fieldsOf(row, 2);
        addStain(f[0].toInt(), parseDateTime(f[1]));
    }
}

CorrectionFixture::CorrectionFixture(const QString &engine) : m_engine(engine)
{
    const QString id = QString::number(g_fixtureCounter.fetchAndAddRelaxed(1));
    m_pathology = std::make_unique<PathologyDatabase>(engine, m_config.path());
    m_config.writeClientIni(
        testsupport::newAliasSection(QStringLiteral("Data"), engine, m_config.path()) +
        testsupport::newAliasSection(QStringLiteral("BM"), engine, m_config.path()) +
        m_pathology->clientIniSection());
    m_config.writeDeployment(QUuid::createUuid().toString(QUuid::Id128),
                             QUuid::createUuid().toString(QUuid::Id128));

    m_generalSide = openSide(QStringLiteral("fixture_general_") + id,
                             clientconfig::resolveAlias(QStringLiteral("Data")));
    m_departementSide = openSide(QStringLiteral("fixture_departement_") + id,
                                 clientconfig::resolveAlias(QStringLiteral("BM")));
    sideExec(m_generalSide, QStringLiteral("CREATE TABLE Periodes (Annee char(4) PRIMARY KEY, "
                                           "Periode smallint, Datedebut date, Datefin date)"));
    sideExec(m_generalSide, QStringLiteral("CREATE INDEX CSDATEDEBUT ON Periodes (Datedebut)"));
    for (const QString &statement :
         createSVendusSql().split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!statement.trimmed().isEmpty())
            sideExec(m_departementSide, statement);
    }

    m_data = std::make_unique<DataAccess>();
    // The settings table stays closed, so SetupDatabasePatho leaves this
    // configuration in place, as it does from the second run on.
    m_data->DatabasePatho.ServerType = TSDDatabase::stSQLServer;
    m_data->DatabasePatho.Params = {QStringLiteral("USER NAME=") + m_pathology->user(),
                                    QStringLiteral("Password=") + m_pathology->password()};
    m_data->DatabasePatho.RemoteDatabase = m_pathology->remote();

    m_periodes = std::make_unique<TAdsTable>(m_data->AdvantageGeneral);
    m_periodes->TableName = QStringLiteral("Periodes.adt");
    m_periodes->IndexFieldNames = QStringLiteral("Datedebut");
    m_periodes->ReadOnly = true;
    m_run = std::make_unique<CorrectionRun>(*m_data, *m_periodes);
}

CorrectionFixture::~CorrectionFixture()
{
    m_run.reset();
    m_periodes.reset();
    m_data.reset();
    closeSide(m_generalSide);
    closeSide(m_departementSide);
}

void CorrectionFixture::addPeriod(const QString &annee, const QDate &debut, const QDate &fin)
{
    sideExec(m_generalSide,
             QStringLiteral("INSERT INTO Periodes (Annee, Periode, Datedebut, Datefin) "
                            "VALUES (?, ?, ?, ?)"),
             {annee, annee.right(2).toInt(), nullableDate(debut), nullableDate(fin)});
}

void CorrectionFixture::storePeriodDate(const QString &annee, const QString &column,
                                        const QVariant &value)
{
    if (column != QLatin1String("Datedebut") && column != QLatin1String("Datefin"))
        qFatal("fixture: %s is not a date column of Periodes", qPrintable(column));
    if (isPostgres(m_engine) && !value.isNull()) {
        sideExec(m_generalSide,
                 QStringLiteral("ALTER TABLE Periodes ALTER COLUMN %1 TYPE text").arg(column));
    }
    sideExec(m_generalSide,
             QStringLiteral("UPDATE Periodes SET %1 = ? WHERE Annee = ?").arg(column),
             {value, annee});
}

void CorrectionFixture::addSold(const QString &periodeIntegre, const QString &requisition,
                                const QDate &billed)
{
    sideExec(m_departementSide,
             QStringLiteral("INSERT INTO SVendus (periodeIntegre, DateFacturation, Requisition) "
                            "VALUES (?, ?, ?)"),
             {periodeIntegre, nullableDate(billed), requisition});
}

void CorrectionFixture::addSoldItems(const QStringList &rows)
{
    for (const QString &row : rows) {
        const QStringList f = fieldsOf(row, 3);
        addSold(f[0], f[1], parseDate(f[2]));
    }
}

void CorrectionFixture::addPeriods(const QStringList &rows)
{
    for (const QString &row : rows) {
        const QStringList f = fieldsOf(row, 3);
        addPeriod(f[0], parseDate(f[1]), parseDate(f[2]));
    }
}

void CorrectionFixture::selectPeriod(const QString &annee)
{
    if (!m_periodes->active())
        m_periodes->open();
    if (!m_periodes->locate(QStringLiteral("Annee"), annee))
        QFAIL(qPrintable(QStringLiteral("no period %1 in the fixture").arg(annee)));
}

QStringList CorrectionFixture::soldItems() const
{
    QSqlQuery query(QSqlDatabase::database(m_departementSide, false));
    if (!query.exec(QStringLiteral("SELECT periodeIntegre, Requisition, DateFacturation "
                                   "FROM SVendus")))
        qFatal("fixture: %s", qPrintable(query.lastError().text()));
    QStringList result;
    while (query.next()) {
        const QVariant billed = query.value(2);
        result << query.value(0).toString() + QLatin1Char('|') + query.value(1).toString() +
                      QLatin1Char('|') +
                      (billed.isNull() ? QString() : dates::toSqlText(dates::toDate(billed)));
    }
    result.sort();
    return result;
}

QStringList CorrectionFixture::pathoCloseRows()
{
    TAdsTable table(m_data->AdvantageDepartement);
    table.TableName = QStringLiteral("#PathoClose");
    table.ReadOnly = true;
    table.open();
    QStringList result;
    for (table.first(); !table.eof(); table.next())
        result << table.value(QStringLiteral("AccessNumber")).toString().trimmed();
    table.close();
    result.sort();
    return result;
}

void CorrectionFixture::terminateDepartementSession()
{
    if (!isPostgres(m_engine))
        qFatal("fixture: only a server session can be terminated");
    QSqlDatabase side = QSqlDatabase::database(m_departementSide, false);
    QSqlQuery query(side);
    if (!query.exec(QStringLiteral("SELECT pid, pg_terminate_backend(pid) FROM pg_stat_activity "
                                   "WHERE datname = current_database() AND pid <> "
                                   "pg_backend_pid()")))
        qFatal("fixture: %s", qPrintable(query.lastError().text()));
    QStringList pids;
    while (query.next())
        pids << query.value(0).toString();
    if (pids.isEmpty())
        qFatal("fixture: the department connection has no session to terminate");
    // pg_terminate_backend only signals: wait until the sessions are gone.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QSqlQuery left(side);
        if (!left.exec(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid IN (%1)")
                           .arg(pids.join(QLatin1Char(',')))) ||
            !left.next())
            qFatal("fixture: %s", qPrintable(left.lastError().text()));
        if (left.value(0).toInt() == 0)
            return;
        QThread::msleep(20);
    }
    qFatal("fixture: the department session did not end");
}

void CorrectionFixture::makePathologyUnreachable()
{
    m_data->DatabasePatho.RemoteDatabase =
        isPostgres(m_engine) ? QStringLiteral("cfp_no_such_database")
                             : m_config.filePath(QStringLiteral("missing/folder/pathology.sqlite"));
}

void addEngineRows(const QString &prefix)
{
    for (const QString &engine : testsupport::engines())
        QTest::newRow(
            qPrintable(prefix.isEmpty() ? engine : engine + QStringLiteral(": ") + prefix))
            << engine;
}

} // namespace correctiontest
