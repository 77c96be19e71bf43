/*
 * Puts in place the state the tool meets at start by driving one SiteFixture. The constructor
 * leaves both databases empty beside a finished deployment file, and a test then adds the period
 * table, the settings record or SQL of its own as it needs. Site-building calls go through m_site,
 * while execDepartement uses the tool's own connection and query classes.
 */
#include "tests/support/start_fixture.h"

#include "data/common/dates.h"
#include "data/config/client_config.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"

#include <QDate>

namespace starttest {

QString userDate(const char *iso)
{
    // Going through the tool's date function keeps expected texts in step with its format, which
    // no test then has to repeat.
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
    // The rows go into a table of the general database, so the tables must exist first.
    m_site.createGeneralTables();
    m_site.addPeriods(rows);
}

void StartFixture::createConfigInteg(const Settings &settings, const QString &password)
{
    // Only the four Patho fields follow `settings`; the other eight are fixed values that a test
    // can compare against.
    m_site.writeSettingsRecord(password,
                               {{QStringLiteral("Laboratoire"), 3},
                                {QStringLiteral("LaboPassword"), QStringLiteral("labo-pw")},
                                {QStringLiteral("LaboUser"), QStringLiteral("labo_user")},
                                {QStringLiteral("Pathologie"), settings.pathologie},
                                {QStringLiteral("PathoPassword"), settings.pathoPassword},
                                {QStringLiteral("PathoUser"), settings.pathoUser},
                                {QStringLiteral("BanqueSang"), 5},
                                {QStringLiteral("BSPassword"), QStringLiteral("bs-pw")},
                                {QStringLiteral("BSUser"), QStringLiteral("bs_user")},
                                {QStringLiteral("LaboAlias"), QStringLiteral("LABO")},
                                {QStringLiteral("PathoAlias"), settings.pathoAlias},
                                {QStringLiteral("BSAlias"), QStringLiteral("BANQUE")}});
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
