#include "tests/support/start_fixture.h"

#include "data/common/dates.h"
#include "data/config/client_config.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"

#include <QDate>

namespace starttest {

QString userDate(const char *iso)
{
    return dates::toUserText(QDate::fromString(QLatin1String(iso), Qt::ISODate));
}

StartFixture::StartFixture(sqldialect::Engine engine) : m_site(engine)
{
    m_site.writeDeployment(kConfigIntegPassword, kPathoDefaultPassword);
}

QString StartFixture::deploymentFile() const
{
    return clientconfig::deploymentFile();
}

void StartFixture::createPeriodes(const QStringList &rows)
{
    m_site.createGeneralTables();
    m_site.addPeriods(rows);
}

void StartFixture::createConfigInteg(const testsupport::SettingsRecord &record,
                                     const QString &password)
{
    m_site.writeSettingsRecord(password, record);
}

void StartFixture::execDepartement(const QString &sql)
{
    // Through the tool's own layer: the text may use its dialect.
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    TAdsQuery query(departement);
    query.setSQL(sql);
    query.execSQL();
    departement.disconnect();
}

} // namespace starttest
