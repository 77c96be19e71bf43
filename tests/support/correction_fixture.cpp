/*
 * Builds a CorrectionRun over a populated site, with FakeRunView recording what the run shows. The
 * configuration and the tables are written before DataAccess is created, and the run is then built
 * on that DataAccess and the period table. A test selects a period before it starts the run, and
 * may use the view's hooks to act in the middle of it.
 */
#include "tests/support/correction_fixture.h"

#include "data/config/client_config.h"
#include "tests/support/server_sessions.h"

#include <QTest>
#include <QUuid>

namespace correctiontest {

void FakeRunView::statusUpdate(const QString &text)
{
    statuses << text;
    // The hook runs after the text is recorded, so it already finds it in statuses.
    if (onStatus)
        onStatus(text);
    processMessages();
}

void FakeRunView::showGauge(int maximum)
{
    // Showing the gauge also records a progress of 0: a gauge of 10 then set to 5 and 10 leaves 0,
    // 5, 10.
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
    // The hook runs before the answer is read, so it can still change it.
    if (onConfirm)
        onConfirm();
    return answer;
}

void CorrectionFixture::readPathoCloseAt(FakeRunView &view, const QString &status,
                                         QStringList &rows)
{
    // Replaces any hook already in onStatus. It keeps a reference to the rows and to this fixture,
    // so both must outlive its last call; a status shown twice overwrites the first reading.
    view.onStatus = [this, status, &rows](const QString &text) {
        if (text == status)
            rows = pathoCloseRows();
    };
}

QStringList pathoCloseRows(DataAccess &data)
{
    return data.onConnections([&data] {
        TAdsTable table(data.AdvantageDepartement);
        table.TableName = QStringLiteral("#PathoClose");
        table.ReadOnly = true;
        table.open();
        QStringList result;
        for (table.first(); !table.eof(); table.next())
            result << table.value(QStringLiteral("AccessNumber")).toString();
        table.close();
        result.sort();
        return result;
    });
}

CorrectionFixture::CorrectionFixture(sqldialect::Engine engine) : m_engine(engine), m_site(engine)
{
    const testsupport::PathologyDatabase &pathology = m_site.addPathology();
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
    // Reverse order of creation: the run refers to the table and to DataAccess, and the table to
    // one of its connections.
    m_run.reset();
    m_periodes.reset();
    m_data.reset();
}

void CorrectionFixture::storePeriodDate(const QString &annee, const QString &column,
                                        const QVariant &value)
{
    // The column name goes into the SQL text itself, since a name cannot be a bound parameter;
    // only these two are accepted.
    if (column != QLatin1String("Datedebut") && column != QLatin1String("Datefin"))
        qFatal("fixture: %s is not a date column of Periodes", qPrintable(column));
    const testsupport::TestConnection general = m_site.general();
    // A null fits the column as it is, so its type changes only for a real value.
    if (m_site.isPostgres() && !value.isNull())
        general.exec(QStringLiteral("ALTER TABLE Periodes ALTER COLUMN %1 TYPE text").arg(column));
    general.exec(QStringLiteral("UPDATE Periodes SET %1 = ? WHERE Annee = ?").arg(column),
                 {value, annee});
}

void CorrectionFixture::selectPeriod(const QString &annee)
{
    if (!m_periodes->active())
        m_periodes->open();
    if (!m_periodes->locate(QStringLiteral("Annee"), annee))
        QFAIL(qPrintable(QStringLiteral("no period %1 in the fixture").arg(annee)));
}

void CorrectionFixture::terminateDepartementSession()
{
    const clientconfig::AliasTarget target = clientconfig::resolveAlias(QStringLiteral("BM"));
    if (target.engine != sqldialect::Engine::Postgresql)
        qFatal("fixture: only a server session can be terminated");
    // Ending no session is fatal, so a test cannot pass without having lost its connection.
    if (tooltest::terminateSessions(target.database, tooltest::toolSessions()) == 0)
        qFatal("fixture: the department connection has no session to terminate");
}

void CorrectionFixture::makePathologyUnreachable()
{
    // SQLite by default creates a missing file but not a missing folder, hence the path through
    // one.
    m_data->DatabasePatho.RemoteDatabase =
        m_site.isPostgres()
            ? QStringLiteral("cfp_no_such_database")
            : m_site.config().filePath(QStringLiteral("missing/folder/pathology.sqlite"));
}

} // namespace correctiontest
