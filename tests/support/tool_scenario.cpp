/*
 * Builds a whole site on one database engine for a test to run the tool against, then lets the
 * test change it and read it back. The constructor's order matters: the pathology database comes
 * first because defaultRecord() reads its login and address, and the deployment file is written
 * before the settings record, which is sealed with the password that file holds. Later calls to
 * writeDeployment() and writeRecord() replace one half each, so a test can make the two disagree.
 * The passwords last written are kept in members, from which secrets() gives the list to search
 * for in the tool's output.
 */
#include "tests/support/tool_scenario.h"

#include "data/common/error.h"
#include "tests/support/february_data.h"
#include "tests/support/test_connection.h"
#include "tools/settings_writer.h"

#include <QFile>
#include <QSettings>
#include <QUuid>

namespace tooltest {

namespace {

} // namespace

// Twenty of the UUID's 32 hexadecimal digits are kept, so the prefix "Laboratoire" gives 11 + 1 +
// 20 = 32 characters.
QString uniqueSecret(const QString &prefix)
{
    return prefix + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(20);
}

ToolScenario::ToolScenario(sqldialect::Engine engine, bool ordinaryData)
    : m_engine(engine), m_site(engine)
{
    // The site owns the database; this pointer only refers to it and must be set before
    // defaultRecord() is called below.
    m_pathology = &m_site.addPathology();
    writeDeployment(uniqueSecret(QStringLiteral("Intégration")),
                    uniqueSecret(QStringLiteral("Défaut")));
    m_site.createGeneralTables();
    m_site.addPeriods(february::kPeriods);
    m_site.createDepartementTables();
    // Sealed with the password that writeDeployment() has just stored, so that the tool can open
    // the record.
    writeRecord(defaultRecord(), m_configIntegPassword);

    if (ordinaryData) {
        addSold(february::kSold);
        addRequests(february::kRequests);
        m_pathology->addStains(february::kStains);
    }
}

ToolScenario::~ToolScenario() = default;

void ToolScenario::writeDeployment(const QString &configIntegPassword,
                                   const QString &pathoDefaultPassword)
{
    // Kept before anything is written, whichever of the two ways below succeeds, so that secrets()
    // covers both values.
    m_configIntegPassword = configIntegPassword;
    m_pathoDefaultPassword = pathoDefaultPassword;
    DeploymentSettings settings;
    settings.ConfigIntegPassword = configIntegPassword;
    settings.PathoDefaultPassword = pathoDefaultPassword;
    const QString file = clientconfig::deploymentFile();
    try {
        settingswriter::writeDeploymentFile(file, settings);
        return;
    } catch (const Error &) {
        // A value the tool's writer refuses: written as a hand edit would
        // leave it, below.
    }
    // Opening an existing file for writing would keep its old permissions; removing it first gives
    // a new one.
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
    // QSettings delays its writes, so a failure shows in status() only after this.
    ini.sync();
    if (ini.status() != QSettings::NoError)
        qFatal("tooltest: cannot write %s", qPrintable(file));
}

Record ToolScenario::defaultRecord() const
{
    Record record;
    record.pathologie = 2;
    record.pathoUser = m_pathology->user();
    // PostgreSQL needs the login's real password. On SQLite a fresh secret takes its place, which
    // gives the tests a text to search for.
    record.pathoPassword =
        isPostgres() ? m_pathology->password() : uniqueSecret(QStringLiteral("Pathologie"));
    record.pathoAlias = m_pathology->remote();
    record.laboPassword = uniqueSecret(QStringLiteral("Laboratoire"));
    record.bsPassword = uniqueSecret(QStringLiteral("BanqueSang"));
    return record;
}

void ToolScenario::dropSettingsTable()
{
    // Both statements go through tryExec because the constructor comes here before any settings
    // table has been written. The catalogue row goes with the table, or the former password's
    // entry would stay under the same name.
    const Side side = departement();
    side.tryExec(QStringLiteral("DROP TABLE Configinteg"));
    side.tryExec(QStringLiteral("DELETE FROM AdsEncryption WHERE TableName = 'configinteg'"));
}

void ToolScenario::writeRecord(const Record &record, const QString &password)
{
    dropSettingsTable();
    m_site.writeSettingsRecord(password, {{QStringLiteral("Laboratoire"), 3},
                                          {QStringLiteral("LaboPassword"), record.laboPassword},
                                          {QStringLiteral("LaboUser"), QStringLiteral("labo_user")},
                                          {QStringLiteral("Pathologie"), record.pathologie},
                                          {QStringLiteral("PathoPassword"), record.pathoPassword},
                                          {QStringLiteral("PathoUser"), record.pathoUser},
                                          {QStringLiteral("BanqueSang"), 5},
                                          {QStringLiteral("BSPassword"), record.bsPassword},
                                          {QStringLiteral("BSUser"), QStringLiteral("bs_user")},
                                          {QStringLiteral("LaboAlias"), QStringLiteral("LABO")},
                                          {QStringLiteral("PathoAlias"), record.pathoAlias},
                                          {QStringLiteral("BSAlias"), QStringLiteral("BANQUE")}});
    // From here on secrets() knows this record's passwords only; a test that still looks for the
    // former ones must pass them to addSecret().
    m_record = record;
}

Side ToolScenario::pathologySide() const
{
    // remote() is a database name on PostgreSQL and a file path on SQLite.
    return isPostgres() ? Side::postgres(m_pathology->remote())
                        : Side::sqlite(m_pathology->remote());
}

clientconfig::AliasTarget ToolScenario::departementTarget() const
{
    return clientconfig::resolveAlias(QStringLiteral("BM"));
}

QString ToolScenario::pathologyDatabaseName() const
{
    return isPostgres() ? m_pathology->remote() : QString();
}

void ToolScenario::addSold(const QStringList &rows)
{
    m_site.addSoldItems(rows);
}

void ToolScenario::addManySold(int count, const QStringList &requisitions, int first)
{
    // One INSERT makes all the rows, x running from 0 to count - 1. With count 5, first 10 and two
    // requisitions, the items are 01240210 to 01240214 and x % 2 picks the first, second, first,
    // second, first requisition. The list must not be empty, since its size is the divisor.
    QString cases = QStringLiteral("CASE x % %1").arg(requisitions.size());
    for (int i = 0; i < requisitions.size(); ++i)
        cases +=
            QStringLiteral(" WHEN %1 THEN %2").arg(i).arg(testsupport::sqlLiteral(requisitions[i]));
    cases += QStringLiteral(" END");
    const QString values =
        QStringLiteral("SELECT '012402' || (x + %1), NULL, %2 FROM ").arg(first).arg(cases);
    if (isPostgres()) {
        departement().exec(QStringLiteral("INSERT INTO SVendus (periodeIntegre, "
                                          "DateFacturation, Requisition) ") +
                           values +
                           QStringLiteral("generate_series(0, %1) AS g(x)").arg(count - 1));
    } else {
        // The limit is filled in before `values` is appended, so a percent sign in a requisition
        // is not taken for a place marker. The recursion starts with x = 0 whatever the limit, so
        // count must be at least 1.
        departement().exec(QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 "
                                          "FROM c WHERE x < %1) INSERT INTO SVendus "
                                          "(periodeIntegre, DateFacturation, Requisition) ")
                               .arg(count - 1) +
                           values + QStringLiteral("c"));
    }
}

QStringList ToolScenario::soldItems() const
{
    return m_site.soldItems();
}

int ToolScenario::stampedCount(const QString &date) const
{
    return departement()
        .scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE DateFacturation = ?"), {date})
        .toInt();
}

QStringList ToolScenario::secrets() const
{
    QStringList all{m_configIntegPassword, m_pathoDefaultPassword, m_record.pathoPassword,
                    m_record.laboPassword, m_record.bsPassword,    m_pathology->password()};
    all << m_extraSecrets;
    // An empty password would be found in any text. Duplicates are normal: on PostgreSQL the
    // default record holds the login's own password.
    all.removeAll(QString());
    all.removeDuplicates();
    return all;
}

} // namespace tooltest
