/*
 * Sets up a complete site for a test: its databases, a deployment file with two passwords and a
 * settings record sealed with one of them; cfp-admin can then be run against it. The constructor's
 * order matters: the pathology database comes first because the default record takes its login
 * from it, and the deployment passwords come before the record they seal. Later calls may replace
 * the file or the record; the members hold the latest values, from which secrets() builds its
 * list.
 */
#include "tests/support/tool_scenario.h"

#include "tests/support/error_of.h"
#include "tests/support/february_data.h"
#include "tests/support/test_connection.h"
#include "tools/settings_writer.h"

#include <QFile>
#include <QSettings>
#include <QUuid>

namespace tooltest {

using testsupport::SettingsRecord;
using testsupport::TestConnection;

// Keeps 20 of the UUID's 32 hexadecimal digits: "Défaut" gives "Défaut-" and 20 digits that change
// at each call.
QString uniqueSecret(const QString &prefix)
{
    return prefix + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(20);
}

ToolScenario::ToolScenario(sqldialect::Engine engine, bool ordinaryData) : m_site(engine)
{
    // defaultRecord() dereferences this pointer, so it must be set before the record is written
    // below.
    m_pathology = &m_site.addPathology();
    writeDeployment(uniqueSecret(QStringLiteral("Intégration")),
                    uniqueSecret(QStringLiteral("Défaut")));
    m_site.createGeneralTables();
    m_site.addPeriods(february::kPeriods);
    m_site.createDepartementTables();
    writeRecord(defaultRecord(), m_configIntegPassword);

    if (ordinaryData) {
        m_site.addSoldItems(february::kSold);
        m_pathology->addRequests(february::kRequests);
        m_pathology->addStains(february::kStains);
    }
}

ToolScenario::~ToolScenario() = default;

// The members change before the file does, so secrets() knows the new pair whichever way it gets
// written. The pair it replaces drops out of secrets(); a test still looking for that one passes
// it to addSecret().
void ToolScenario::writeDeployment(const QString &configIntegPassword,
                                   const QString &pathoDefaultPassword)
{
    m_configIntegPassword = configIntegPassword;
    m_pathoDefaultPassword = pathoDefaultPassword;
    DeploymentSettings settings;
    settings.ConfigIntegPassword = configIntegPassword;
    settings.PathoDefaultPassword = pathoDefaultPassword;
    const QString file = clientconfig::deploymentFile();
    // A value the tool's writer refuses: written as a hand edit would leave
    // it, below.
    if (testsupport::errorOf([&] {
            settingswriter::writeDeploymentFile(file, settings);
        }).isEmpty())
        return;
    // QSettings merges its values into a file it finds, so old keys would otherwise survive.
    QFile::remove(file);
    {
        // Owner-only before any secret goes in.
        QFile created(file);
        if (!created.open(QIODevice::WriteOnly))
            qFatal("tooltest: cannot create %s", qPrintable(file));
        created.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    QSettings ini(file, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("deployment"));
    ini.setValue(QStringLiteral("ConfigIntegPassword"), configIntegPassword);
    ini.setValue(QStringLiteral("PathoDefaultPassword"), pathoDefaultPassword);
    ini.endGroup();
    // setValue() works in memory; sync() writes the file, and status() then reports a failure.
    ini.sync();
    if (ini.status() != QSettings::NoError)
        qFatal("tooltest: cannot write %s", qPrintable(file));
}

// Generates new passwords at each call, so two records differ. On PostgreSQL the pathology
// password must be the login's own, or the connection would be refused.
SettingsRecord ToolScenario::defaultRecord() const
{
    SettingsRecord record;
    record.pathologie = 2;
    record.pathoUser = m_pathology->user();
    record.pathoPassword =
        m_site.isPostgres() ? m_pathology->password() : uniqueSecret(QStringLiteral("Pathologie"));
    record.pathoAlias = m_pathology->remote();
    record.laboPassword = uniqueSecret(QStringLiteral("Laboratoire"));
    record.bsPassword = uniqueSecret(QStringLiteral("BanqueSang"));
    return record;
}

// Also runs before the first record is written, when there may be nothing to drop, so the outcome
// of both statements is ignored. The AdsEncryption row goes with the table it describes.
void ToolScenario::dropSettingsTable()
{
    const TestConnection departement = m_site.departement();
    departement.tryExec(QStringLiteral("DROP TABLE Configinteg"));
    departement.tryExec(
        QStringLiteral("DELETE FROM AdsEncryption WHERE TableName = 'configinteg'"));
}

// `password` is not remembered here: one that differs from the deployment password reaches
// secrets() through addSecret().
void ToolScenario::writeRecord(const SettingsRecord &record, const QString &password)
{
    dropSettingsTable();
    m_site.writeSettingsRecord(password, record);
    m_record = record;
}

testsupport::ProgramRun ToolScenario::admin(const QStringList &arguments,
                                            const QProcessEnvironment &environment) const
{
    return testsupport::runAdmin(arguments, m_site.config().path(), {}, environment);
}

clientconfig::AliasTarget ToolScenario::departementTarget() const
{
    return clientconfig::resolveAlias(QStringLiteral("BM"));
}

QString ToolScenario::pathologyDatabaseName() const
{
    return m_site.isPostgres() ? m_pathology->remote() : QString();
}

// The database makes the rows in one statement. With count 3, first 10 and requisitions A001 and
// B001, x runs from 0 to 2 and gives 01240210 (A001), 01240211 (B001) and 01240212 (A001).
// `requisitions` must not be empty, as its size is the divisor. A second call needs a `first` past
// the numbers already used.
void ToolScenario::addManySold(int count, const QStringList &requisitions, int first)
{
    QString cases = QStringLiteral("CASE x % %1").arg(requisitions.size());
    for (int i = 0; i < requisitions.size(); ++i)
        cases +=
            QStringLiteral(" WHEN %1 THEN %2").arg(i).arg(testsupport::sqlLiteral(requisitions[i]));
    cases += QStringLiteral(" END");
    const QString values =
        QStringLiteral("SELECT '012402' || (x + %1), NULL, %2 FROM ").arg(first).arg(cases);
    if (m_site.isPostgres()) {
        m_site.departement().exec(QStringLiteral("INSERT INTO SVendus (periodeIntegre, "
                                                 "DateFacturation, Requisition) ") +
                                  values +
                                  QStringLiteral("generate_series(0, %1) AS g(x)").arg(count - 1));
    } else {
        // The recursion yields row 0 before testing x, so `count` must be at least 1. The limit is
        // filled in before `values` is appended, which leaves a percent sign in a requisition
        // untouched.
        m_site.departement().exec(
            QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 "
                           "FROM c WHERE x < %1) INSERT INTO SVendus "
                           "(periodeIntegre, DateFacturation, Requisition) ")
                .arg(count - 1) +
            values + QStringLiteral("c"));
    }
}

int ToolScenario::stampedCount(const QString &date) const
{
    return m_site.departement()
        .scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE DateFacturation = ?"), {date})
        .toInt();
}

// An empty text would be found in any output, so it is dropped. Duplicates are normal: on
// PostgreSQL the default record repeats the pathology login's password.
QStringList ToolScenario::secrets() const
{
    QStringList all{m_configIntegPassword, m_pathoDefaultPassword, m_record.pathoPassword,
                    m_record.laboPassword, m_record.bsPassword,    m_pathology->password()};
    all << m_extraSecrets;
    all.removeAll(QString());
    all.removeDuplicates();
    return all;
}

} // namespace tooltest
