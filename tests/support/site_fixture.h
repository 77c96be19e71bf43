#pragma once

#include "tests/support/pathology_database.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"

#include <memory>
#include <QDate>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The one way a test builds a site: a configuration folder of its own whose
// client.ini names the general ("Data") and department ("BM") databases,
// fresh on one engine (Sqlite or Postgresql), and, when asked, the
// pathology database behind its ODBC driver. Tables come from the schema
// source (data/schema); deployment.ini and the settings record are written
// by the tool's own writer (tools/settings_writer).
namespace testsupport {

class SiteFixture {
public:
    // Both databases exist, empty (no table yet).
    explicit SiteFixture(sqldialect::Engine engine);
    ~SiteFixture();
    SiteFixture(const SiteFixture &) = delete;
    SiteFixture &operator=(const SiteFixture &) = delete;

    sqldialect::Engine engine() const { return m_engine; }
    bool isPostgres() const { return m_engine == sqldialect::Engine::Postgresql; }
    const ConfigFolder &config() const { return m_config; }
    // client.ini written again from the fixture's own sections, those named
    // in `replaced` ("alias.Data", "alias.BM", "pathology.sqlserver") by the
    // text given, an empty text leaving the section out: a site as an
    // administrator may have edited it. Another name ends the process.
    void writeClientIni(const QMap<QString, QString> &replaced = {}) const;

    // Creates the pathology database and adds its section to client.ini.
    PathologyDatabase &addPathology();
    // The same on another engine than the site's (a SQLite file beside a
    // PostgreSQL site), for rows that vary only the site's engine.
    PathologyDatabase &addPathology(sqldialect::Engine engine);
    PathologyDatabase &pathology() const;
    bool hasPathology() const { return m_pathology != nullptr; }

    void createGeneralTables() const;
    void createDepartementTables() const;

    // Connections of the test's own, opened anew at each call.
    TestConnection general() const { return TestConnection::alias(QStringLiteral("Data")); }
    TestConnection departement() const { return TestConnection::alias(QStringLiteral("BM")); }

    // deployment.ini of the configuration folder, by the tool's writer.
    void writeDeployment(const QString &configIntegPassword,
                         const QString &pathoDefaultPassword) const;
    // The settings record (fields by name, the others as a new record has
    // them), by the tool's writer with a cheap key for a new table.
    void writeSettingsRecord(const QString &password, const QVariantMap &fields) const;

    // Compact rows (no date: NULL):
    //  period "Annee|yyyy-MM-dd|yyyy-MM-dd"; Periode is the last two characters of Annee
    //  sold   "periodeIntegre|Requisition|yyyy-MM-dd" (no date: unbilled)
    void addPeriods(const QStringList &rows) const;
    void addSoldItems(const QStringList &rows) const;
    void addPeriod(const QString &annee, const QDate &debut, const QDate &fin) const;
    void addSold(const QString &periodeIntegre, const QString &requisition,
                 const QDate &billed = {}) const;
    // Every sold item as "periodeIntegre|Requisition|yyyy-MM-dd", sorted.
    QStringList soldItems() const;

private:
    sqldialect::Engine m_engine;
    ConfigFolder m_config;
    // Each begins with its "[name]" line.
    QStringList m_sections;
    std::unique_ptr<PathologyDatabase> m_pathology;
};

} // namespace testsupport
