#pragma once

#include "tests/support/site_fixture.h"
#include "tests/support/testsupport.h"

#include <QString>
#include <QStringList>

// The databases the tool opens at start, on one engine: the general
// database ("Data") with its period table and the department database
// ("BM") with the encrypted settings table, plus the deployment file.
namespace starttest {

inline const QString kConfigIntegPassword = QStringLiteral("Cfg-Integ-Pw-7421");
inline const QString kPathoDefaultPassword = QStringLiteral("Patho-Default-Pw-9035");

struct Settings {
    int pathologie = 2;
    QString pathoUser = QStringLiteral("patho_user");
    QString pathoPassword = QStringLiteral("Patho-Login-Pw-1187");
    QString pathoAlias = QStringLiteral("srv-patho\\MLQV");
};

class StartFixture {
public:
    // Writes client.ini with both aliases and an owner-only deployment file;
    // creates both databases empty.
    explicit StartFixture(sqldialect::Engine engine);

    const testsupport::ConfigFolder &config() const { return m_site.config(); }
    testsupport::SiteFixture &site() { return m_site; }
    const testsupport::SiteFixture &site() const { return m_site; }
    QString deploymentFile() const;

    // Rows "Annee|yyyy-MM-dd|yyyy-MM-dd"; Periode is the last two
    // characters of Annee as a number.
    void createPeriodes(const QStringList &rows);
    // The encrypted "Configinteg.adt" with one record of all twelve fields.
    void createConfigInteg(const Settings &settings = {},
                           const QString &password = kConfigIntegPassword);
    // A plain table of the department database (to break a run on purpose).
    void execDepartement(const QString &sql);

private:
    testsupport::SiteFixture m_site;
};

// Periods stored out of start-date order; listed 9401, 9912, 0713, 1313, 1401.
inline const QStringList kSamplePeriods{
    QStringLiteral("1313|2013-03-01|2013-03-31"), QStringLiteral("0713|2007-03-01|2007-03-31"),
    QStringLiteral("9912|1999-12-01|1999-12-31"), QStringLiteral("1401|2014-01-01|2014-01-31"),
    QStringLiteral("9401|1994-01-01|1994-01-31")};

// An ISO date as the grid shows it.
QString userDate(const char *iso);

} // namespace starttest
