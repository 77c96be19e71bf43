/*
 * Builds a test site: its client.ini, the databases behind the Data and BM aliases, an optional
 * pathology database, and the tables and rows a test asks for. m_sections holds the client.ini
 * sections, and the file is rewritten whole from it whenever one is added. Tables must be created
 * before rows go in. Rows come as typed arguments or as "a|b|c" texts, and both ways end in the
 * same insert helpers.
 */
#include "tests/support/site_fixture.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/local/ads_connection.h"
#include "data/schema/site_schema.h"
#include "tools/settings_writer.h"

#include <QVariant>

namespace testsupport {

namespace {

// An invalid date becomes a null that still has the string type, so the bound parameter has the
// same type with or without a date.
QVariant nullableDate(const QDate &date)
{
    return date.isValid() ? QVariant(dates::toSqlText(date))
                          : QVariant(QMetaType(QMetaType::QString));
}

} // namespace

SiteFixture::SiteFixture(sqldialect::Engine engine) : m_engine(engine)
{
    m_sections << newAliasSection(QStringLiteral("Data"), engine, m_config.path())
               << newAliasSection(QStringLiteral("BM"), engine, m_config.path());
    writeClientIni();
    // The tool refuses a missing SQLite file: opening one creates it.
    if (!isPostgres()) {
        general();
        departement();
    }
}

SiteFixture::~SiteFixture() = default;

PathologyDatabase &SiteFixture::addPathology()
{
    return addPathology(m_engine);
}

PathologyDatabase &SiteFixture::addPathology(sqldialect::Engine engine)
{
    // The database is made once. A later call returns the same one and ignores its engine
    // argument.
    if (!m_pathology) {
        m_pathology = std::make_unique<PathologyDatabase>(engine, m_config.path());
        m_sections << m_pathology->clientIniSection();
        writeClientIni();
    }
    return *m_pathology;
}

// Sections named in `replaced` are swapped for the given text, which must include the header line;
// an empty text leaves the section out. m_sections itself is not changed, so a later call without
// replacements restores the file.
void SiteFixture::writeClientIni(const QMap<QString, QString> &replaced) const
{
    QString content;
    QStringList names;
    for (const QString &section : m_sections) {
        // The name is what stands between the brackets: "[a.b]\nkey=1" gives "a.b". Each section
        // must therefore begin with its bracket.
        const QString name = section.section(QLatin1Char(']'), 0, 0).mid(1);
        names << name;
        content += replaced.value(name, section);
    }
    // A mistyped name would otherwise leave the file as it was, and the test would run against the
    // wrong configuration unnoticed.
    for (auto it = replaced.cbegin(); it != replaced.cend(); ++it) {
        if (!names.contains(it.key()))
            qFatal("fixture: client.ini has no section [%s]", qPrintable(it.key()));
    }
    m_config.writeClientIni(content);
}

PathologyDatabase &SiteFixture::pathology() const
{
    // addPathology() has to come first; this accessor does not create the database.
    if (!m_pathology)
        qFatal("fixture: the site has no pathology database");
    return *m_pathology;
}

void SiteFixture::createGeneralTables() const
{
    general().execAll(siteschema::generalTables(m_engine));
}

void SiteFixture::createDepartementTables() const
{
    departement().execAll(siteschema::departementTables(m_engine));
}

void SiteFixture::writeDeployment(const QString &configIntegPassword,
                                  const QString &pathoDefaultPassword) const
{
    m_config.writeDeployment(configIntegPassword, pathoDefaultPassword);
}

void SiteFixture::writeSettingsRecord(const QString &password, const QVariantMap &fields) const
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    try {
        // The record goes through the settings writer rather than plain SQL, so it has the form
        // that writer gives it.
        settingswriter::writeRecordFields(departement, password, fields,
                                          /*interactiveCost=*/false);
    } catch (const Error &error) {
        qFatal("fixture: %s", qPrintable(error.message()));
    }
    departement.disconnect();
}

namespace {

void insertPeriod(const TestConnection &general, const QString &annee, const QDate &debut,
                  const QDate &fin)
{
    // Periode is the number in the last two characters of `annee`: "2023-07" gives 7. Characters
    // that are not a number give 0.
    general.exec(QStringLiteral("INSERT INTO Periodes (Annee, Periode, Datedebut, Datefin) "
                                "VALUES (?, ?, ?, ?)"),
                 {annee, annee.right(2).toInt(), nullableDate(debut), nullableDate(fin)});
}

void insertSold(const TestConnection &departement, const QString &periodeIntegre,
                const QString &requisition, const QDate &billed)
{
    // The values follow the statement's column order, where the date comes before the requisition,
    // unlike this function's parameters.
    departement.exec(QStringLiteral("INSERT INTO SVendus (periodeIntegre, DateFacturation, "
                                    "Requisition) VALUES (?, ?, ?)"),
                     {periodeIntegre, nullableDate(billed), requisition});
}

} // namespace

void SiteFixture::addPeriod(const QString &annee, const QDate &debut, const QDate &fin) const
{
    insertPeriod(general(), annee, debut, fin);
}

void SiteFixture::addPeriods(const QStringList &rows) const
{
    const TestConnection connection = general();
    for (const QString &row : rows) {
        const QStringList f = fieldsOf(row, 3);
        // An empty date field is stored as NULL: "2023-07|2023-07-01|" makes a period without an
        // end date.
        insertPeriod(connection, f[0], parseDate(f[1]), parseDate(f[2]));
    }
}

void SiteFixture::addSold(const QString &periodeIntegre, const QString &requisition,
                          const QDate &billed) const
{
    insertSold(departement(), periodeIntegre, requisition, billed);
}

void SiteFixture::addSoldItems(const QStringList &rows) const
{
    const TestConnection connection = departement();
    for (const QString &row : rows) {
        // The fields are in the order soldItems() returns them, period, requisition, date, so a
        // test can compare the rows it added with those it reads back.
        const QStringList f = fieldsOf(row, 3);
        insertSold(connection, f[0], f[1], parseDate(f[2]));
    }
}

QStringList SiteFixture::soldItems() const
{
    QStringList result;
    const auto rows = departement().rows(
        QStringLiteral("SELECT periodeIntegre, Requisition, DateFacturation FROM SVendus"));
    for (const QVariantList &row : rows) {
        const QVariant &billed = row[2];
        // A null date leaves the last field empty, as in "2023-07|R1|", which addSoldItems()
        // accepts as input.
        result << row[0].toString() + QLatin1Char('|') + row[1].toString() + QLatin1Char('|') +
                      (billed.isNull() ? QString() : dates::toSqlText(dates::toDate(billed)));
    }
    // The query has no ORDER BY, so the server may return the rows in any order. Sorting the texts
    // fixes it, and an expected list must be sorted the same way.
    result.sort();
    return result;
}

} // namespace testsupport
