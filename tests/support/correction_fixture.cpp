/*
 * Sets up a correction run without the real window: the constructor builds a site on the chosen
 * engine, creates the tool's data access and binds the run to a read-only period table. Tests add
 * rows through the site and move the period table with selectPeriod, while FakeRunView logs the
 * view calls and answers confirmations. Results come back by two routes: soldItems goes through
 * the site, pathoCloseRows through the department connection of the tool itself. Two further
 * methods break a connection on purpose, to test how failures are handled.
 */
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
    // Each status also counts as one pass of the event loop, so `processed` includes the statuses
    // as well as the direct calls.
    processMessages();
}

void FakeRunView::showGauge(int maximum)
{
    gaugeMaximums << maximum;
    // The starting position is logged too: showGauge(10) followed by a progress of 5 leaves 0, 5.
    // The hook does not fire for this zero.
    gaugeProgress << 0;
    gaugeVisible = true;
}

void FakeRunView::setGaugeProgress(int progress)
{
    gaugeProgress << progress;
    // The value is stored before the hook runs, so a hook that looks at the view already finds the
    // current step.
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
    // The hook runs before `answer` is read, so it can still change the reply to this very
    // confirmation.
    if (onConfirm)
        onConfirm();
    return answer;
}

CorrectionFixture::CorrectionFixture(sqldialect::Engine engine) : m_engine(engine), m_site(engine)
{
    const PathologyDatabase &pathology = m_site.addPathology();
    m_site.writeDeployment(QUuid::createUuid().toString(QUuid::Id128),
                           QUuid::createUuid().toString(QUuid::Id128));
    m_site.createGeneralTables();
    m_site.createDepartementTables();

    m_data = std::make_unique<DataAccess>();
    // The settings table stays closed, so SetupDatabasePatho leaves this
    // configuration in place, as it does from the second run on.
    pathology.configure(m_data->DatabasePatho);

    m_periodes = std::make_unique<TAdsTable>(m_data->AdvantageGeneral);
    m_periodes->TableName = QStringLiteral("Periodes.adt");
    m_periodes->IndexFieldNames = QStringLiteral("Datedebut");
    m_periodes->ReadOnly = true;
    m_run = std::make_unique<CorrectionRun>(*m_data, *m_periodes);
}

CorrectionFixture::~CorrectionFixture()
{
    // Users go before what they were given: the run refers to the table and the data, and the
    // table to a connection inside the data. The site, a member declared earlier, is destroyed
    // after all three.
    m_run.reset();
    m_periodes.reset();
    m_data.reset();
}

void CorrectionFixture::addPeriod(const QString &annee, const QDate &debut, const QDate &fin)
{
    m_site.addPeriod(annee, debut, fin);
}

void CorrectionFixture::storePeriodDate(const QString &annee, const QString &column,
                                        const QVariant &value)
{
    // A column name cannot be a bound parameter and goes into the SQL as text, so just these two
    // names are let through.
    if (column != QLatin1String("Datedebut") && column != QLatin1String("Datefin"))
        qFatal("fixture: %s is not a date column of Periodes", qPrintable(column));
    const testsupport::TestConnection general = m_site.general();
    // A null fits a date column as it is. SQLite lets a date column hold any text, so the type
    // changes on PostgreSQL alone.
    if (m_site.isPostgres() && !value.isNull())
        general.exec(QStringLiteral("ALTER TABLE Periodes ALTER COLUMN %1 TYPE text").arg(column));
    general.exec(QStringLiteral("UPDATE Periodes SET %1 = ? WHERE Annee = ?").arg(column),
                 {value, annee});
}

void CorrectionFixture::addSold(const QString &periodeIntegre, const QString &requisition,
                                const QDate &billed)
{
    m_site.addSold(periodeIntegre, requisition, billed);
}

void CorrectionFixture::addSoldItems(const QStringList &rows)
{
    m_site.addSoldItems(rows);
}

void CorrectionFixture::addPeriods(const QStringList &rows)
{
    m_site.addPeriods(rows);
}

void CorrectionFixture::selectPeriod(const QString &annee)
{
    // The table is opened at the first selection; later ones move within the same open table.
    if (!m_periodes->active())
        m_periodes->open();
    if (!m_periodes->locate(QStringLiteral("Annee"), annee))
        QFAIL(qPrintable(QStringLiteral("no period %1 in the fixture").arg(annee)));
}

QStringList CorrectionFixture::soldItems() const
{
    return m_site.soldItems();
}

QStringList CorrectionFixture::pathoCloseRows()
{
    // The table belongs to the session that created it, so a connection of the fixture's own could
    // not stand in for this one.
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
    if (!m_site.isPostgres())
        qFatal("fixture: only a server session can be terminated");
    const testsupport::TestConnection connection = m_site.departement();
    QSqlDatabase side = QSqlDatabase::database(connection.connectionName(), false);
    QSqlQuery query(side);
    // One statement both lists and signals the sessions, so the pids waited for below are those
    // signalled. It spares its own session and those of other databases on the server.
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
    // Looks every 20 ms for up to 10 seconds; running out of time aborts the process, since a test
    // going on with a live session would prove nothing.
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
    // SQLite may create a missing file when it opens one, but not missing folders, hence a path
    // through folders that do not exist.
    m_data->DatabasePatho.RemoteDatabase =
        m_site.isPostgres()
            ? QStringLiteral("cfp_no_such_database")
            : m_site.config().filePath(QStringLiteral("missing/folder/pathology.sqlite"));
}

} // namespace correctiontest
