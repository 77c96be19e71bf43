#include "tests/support/start_fixture.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/ads_table.h"

#include <QDate>
#include <QSqlDatabase>
#include <QTest>

namespace starttest {

QString userDate(const char *iso)
{
    return dates::toUserText(QDate::fromString(QLatin1String(iso), Qt::ISODate));
}

namespace {
// The layer refuses a missing SQLite file: create the database empty.
void createSqliteFile(const QString &alias)
{
    const clientconfig::AliasTarget target = clientconfig::resolveAlias(alias);
    if (target.engine != clientconfig::AliasTarget::Engine::Sqlite)
        return;
    const QString name = QStringLiteral("start_fixture_create");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(target.path);
        if (!db.open())
            qFatal("cannot create %s", qPrintable(target.path));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void exec(TAdsConnection &connection, const QString &sql)
{
    TAdsQuery query(connection);
    query.setSQL(sql);
    query.execSQL();
}
} // namespace

StartFixture::StartFixture(const QString &engine) : m_engine(engine)
{
    m_config.writeClientIni(
        testsupport::newAliasSection(QStringLiteral("Data"), engine, m_config.path()) +
        testsupport::newAliasSection(QStringLiteral("BM"), engine, m_config.path()));
    createSqliteFile(QStringLiteral("Data"));
    createSqliteFile(QStringLiteral("BM"));
    m_config.writeDeployment(kConfigIntegPassword, kPathoDefaultPassword);
}

QString StartFixture::deploymentFile() const
{
    return clientconfig::deploymentFile();
}

void StartFixture::createPeriodes(const QStringList &rows)
{
    TAdsConnection general;
    general.AliasName = QStringLiteral("Data");
    exec(general, QStringLiteral("Create Table Periodes (Annee char(4) not null primary key, "
                                 "Periode smallint, Datedebut date not null, "
                                 "Datefin date not null);"
                                 "Create Index CSDATEDEBUT on Periodes (Datedebut);"));
    TAdsTable table(general);
    table.TableName = QStringLiteral("Periodes.adt");
    table.open();
    for (const QString &row : rows) {
        const QStringList parts = row.split(QLatin1Char('|'));
        if (parts.size() != 3)
            qFatal("bad period row %s", qPrintable(row));
        table.appendRecord({QStringLiteral("Annee"), QStringLiteral("Periode"),
                            QStringLiteral("Datedebut"), QStringLiteral("Datefin")},
                           {parts[0], parts[0].right(2).toInt(),
                            QDate::fromString(parts[1], Qt::ISODate),
                            QDate::fromString(parts[2], Qt::ISODate)});
    }
    table.close();
    general.disconnect();
}

void StartFixture::createConfigInteg(const Settings &settings, const QString &password)
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    TAdsTable::createEncrypted(departement, QStringLiteral("Configinteg.adt"), password,
                               /*interactiveCost=*/false);
    TAdsTable table(departement);
    table.TableName = QStringLiteral("Configinteg.adt");
    table.open();
    table.AdsEnableEncryption(password);
    table.appendRecord(
        {QStringLiteral("Laboratoire"), QStringLiteral("LaboPassword"), QStringLiteral("LaboUser"),
         QStringLiteral("Pathologie"), QStringLiteral("PathoPassword"), QStringLiteral("PathoUser"),
         QStringLiteral("BanqueSang"), QStringLiteral("BSPassword"), QStringLiteral("BSUser"),
         QStringLiteral("LaboAlias"), QStringLiteral("PathoAlias"), QStringLiteral("BSAlias")},
        {3, QStringLiteral("labo-pw"), QStringLiteral("labo_user"), settings.pathologie,
         settings.pathoPassword, settings.pathoUser, 5, QStringLiteral("bs-pw"),
         QStringLiteral("bs_user"), QStringLiteral("LABO"), settings.pathoAlias,
         QStringLiteral("BANQUE")});
    table.close();
    departement.disconnect();
}

void StartFixture::execDepartement(const QString &sql)
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    exec(departement, sql);
    departement.disconnect();
}

void addEngineColumn()
{
    QTest::addColumn<QString>("engine");
}

void addEngineRow(const QString &name)
{
    for (const QString &engine : testsupport::engines())
        QTest::newRow(qPrintable(engine + QStringLiteral(": ") + name)) << engine;
}

} // namespace starttest
