#pragma once

#include "data/config/client_config.h"
#include "tests/support/pathology_database.h"
#include "tests/support/site_fixture.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"

#include <QString>
#include <QStringList>

// The tool's databases as a site holds them, for the reliability and secrets
// suites: aliases, encrypted settings record, deployment file, pathology
// database behind its ODBC driver, and every password among them.
namespace tooltest {

// A connection of the test's own (the name the suites know it by).
using Side = testsupport::TestConnection;

// Fresh text that appears nowhere else: a secret to search for afterwards.
QString uniqueSecret(const QString &prefix);

// The fields of the settings record this suite writes; the other fields get
// secrets of their own too, since the record holds passwords the tool does
// not use.
struct Record {
    int pathologie = 2;
    QString pathoUser;
    QString pathoPassword;
    QString pathoAlias;
    QString laboPassword;
    QString bsPassword;
};

// The tool's three databases on one engine (Sqlite or Postgresql): the
// general database with periods 2401 to 2403 (2024), the department database
// with the encrypted settings record and SVendus, the pathology database
// reached through the SQLite ODBC driver or psqlODBC. The ordinary data is
// that of a February run: A001 closed in the window, C001 closed before it
// with a later stain, B001 closed after it.
class ToolScenario {
public:
    explicit ToolScenario(sqldialect::Engine engine, bool ordinaryData = true);
    ~ToolScenario();
    ToolScenario(const ToolScenario &) = delete;
    ToolScenario &operator=(const ToolScenario &) = delete;

    sqldialect::Engine engine() const { return m_engine; }
    bool isPostgres() const { return m_engine == sqldialect::Engine::Postgresql; }
    const testsupport::ConfigFolder &config() const { return m_site.config(); }
    testsupport::PathologyDatabase &pathology() { return *m_pathology; }

    // By the tool's writer; a value it refuses (a comma, an empty password)
    // is written as it is, as a hand edit would leave it, for the start to
    // meet it.
    void writeDeployment(const QString &configIntegPassword, const QString &pathoDefaultPassword);
    // Replaces the settings table by one holding `record`, sealed with `password`.
    void writeRecord(const Record &record, const QString &password);
    void dropSettingsTable();
    // The record that reaches this scenario's pathology database.
    Record defaultRecord() const;
    const QString &configIntegPassword() const { return m_configIntegPassword; }
    const QString &pathoDefaultPassword() const { return m_pathoDefaultPassword; }

    Side departement() const { return Side::alias(QStringLiteral("BM")); }
    Side general() const { return Side::alias(QStringLiteral("Data")); }
    Side pathologySide() const;
    clientconfig::AliasTarget departementTarget() const;
    // The PostgreSQL database name of the pathology database (empty on SQLite).
    QString pathologyDatabaseName() const;

    // "periodeIntegre|Requisition|yyyy-MM-dd" (no date: unbilled).
    void addSold(const QStringList &rows);
    // `count` unbilled items of period 2402, numbered from `first`, whose
    // Requisition cycles through `requisitions`.
    void addManySold(int count, const QStringList &requisitions, int first = 0);
    // "AccessNumber|SubReqNumber|SubReqStatus|yyyy-MM-dd HH:mm:ss.zzz"
    void addRequests(const QStringList &rows) { m_pathology->addRequests(rows); }
    // Sorted "periodeIntegre|Requisition|yyyy-MM-dd", read by a connection of the test.
    QStringList soldItems() const;
    int stampedCount(const QString &date) const;

    // Every password of the scenario: deployment, settings record, logins.
    QStringList secrets() const;
    void addSecret(const QString &secret) { m_extraSecrets << secret; }

private:
    sqldialect::Engine m_engine;
    testsupport::SiteFixture m_site;
    testsupport::PathologyDatabase *m_pathology = nullptr;
    QString m_configIntegPassword;
    QString m_pathoDefaultPassword;
    Record m_record;
    QStringList m_extraSecrets;
};

} // namespace tooltest
