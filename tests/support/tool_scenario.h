#pragma once

#include "data/config/client_config.h"
#include "tests/support/pathology_database.h"
#include "tests/support/program_run.h"
#include "tests/support/site_fixture.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"

#include <QString>
#include <QStringList>

// The tool's databases as a site holds them, for the reliability and secrets
// suites: aliases, encrypted settings record, deployment file, pathology
// database behind its ODBC driver, and every password among them.
namespace tooltest {

// Fresh text that appears nowhere else: a secret to search for afterwards.
QString uniqueSecret(const QString &prefix);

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

    // The databases, their rows and the test's own connections to them.
    testsupport::SiteFixture &site() { return m_site; }
    const testsupport::SiteFixture &site() const { return m_site; }

    // By the tool's writer; a value it refuses (a comma, an empty password)
    // is written as it is, as a hand edit would leave it, for the start to
    // meet it.
    void writeDeployment(const QString &configIntegPassword, const QString &pathoDefaultPassword);
    // Replaces the settings table by one holding `record`, sealed with
    // `password`; the record's passwords join secrets().
    void writeRecord(const testsupport::SettingsRecord &record, const QString &password);
    void dropSettingsTable();
    // The record that reaches this scenario's pathology database, every
    // password in it a secret of its own (the record holds passwords the
    // tool does not use).
    testsupport::SettingsRecord defaultRecord() const;
    const QString &configIntegPassword() const { return m_configIntegPassword; }
    const QString &pathoDefaultPassword() const { return m_pathoDefaultPassword; }

    // The built cfp-admin on this site ("--config-dir" first), to its end.
    testsupport::ProgramRun
    admin(const QStringList &arguments,
          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) const;
    // The same with no file of the program's growing past `kilobytes`, as a
    // full disk stops a write, for anyone (root included) and on any file.
    testsupport::ProgramRun adminOnFullDisk(int kilobytes, const QStringList &arguments) const;

    clientconfig::AliasTarget departementTarget() const;
    // The PostgreSQL database name of the pathology database (empty on SQLite).
    QString pathologyDatabaseName() const;

    // `count` unbilled items of period 2402, numbered from `first`, whose
    // Requisition cycles through `requisitions`.
    void addManySold(int count, const QStringList &requisitions, int first = 0);
    int stampedCount(const QString &date) const;

    // Every password of the scenario: deployment, settings record, logins.
    QStringList secrets() const;
    void addSecret(const QString &secret) { m_extraSecrets << secret; }

private:
    testsupport::SiteFixture m_site;
    testsupport::PathologyDatabase *m_pathology = nullptr;
    QString m_configIntegPassword;
    QString m_pathoDefaultPassword;
    testsupport::SettingsRecord m_record;
    QStringList m_extraSecrets;
};

} // namespace tooltest
