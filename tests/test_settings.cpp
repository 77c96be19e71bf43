/*
 * Checks how the settings reach the pathology connection: two passwords come from the deployment
 * file, opening ConfigInteg decrypts the settings record with one of them, and
 * SetupDatabasePatho() turns that record into connection parameters. A test first writes the
 * configuration, through a ConfigFolder or a StartFixture, and creates DataAccess after it,
 * because the default pathology password is already in place at creation. Failures are read as
 * text through errorOf(), which gives an empty text when nothing was thrown. Several tests also
 * ask that a refusal does not repeat the password.
 */
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/config/deployment_settings.h"
#include "data/data_access.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/start_fixture.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

using starttest::kConfigIntegPassword;
using starttest::kPathoDefaultPassword;
using starttest::StartFixture;
using testsupport::SettingsRecord;

namespace {

using testsupport::errorOf;

// Writes the content first and sets the permissions last, so that a mode without write access can
// be asked for too. It stops the whole program on failure, because a QVERIFY in a helper would
// only leave the helper.
void writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
    file.close();
    QFile::setPermissions(path, permissions);
}

// The mode the reader accepts; the refused rows further down add bits to it.
constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;
} // namespace

// Lets Qt Test hold the type in a data column and fetch it again.
Q_DECLARE_METATYPE(QFile::Permissions)

class TestSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Global rows: every test runs once per engine, and those that depend on it read the row with
    // QFETCH_GLOBAL.
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
    void connectionsAtCreation();
    void deploymentSettingsAreRead();
    void deploymentFileRefused_data();
    void deploymentFileRefused();
    void deploymentFileErrorSurfacesAtTheSettingsOpen();
    void deploymentFileReadableByOthersIsRefused_data();
    void deploymentFileReadableByOthersIsRefused();

    void settingsRecordReadsDecrypted();
    void wrongSettingsPasswordIsAnError();
    void missingSettingsTableIsAnError();
    void tamperedKeyCostIsRefusedAtOnce_data();
    void tamperedKeyCostIsRefusedAtOnce();

    void setupDatabasePatho_data();
    void setupDatabasePatho();
    void setupAfterTheSettingsTableClosedKeepsTheFirstConfiguration();
    void setupDisconnectsThePathologyConnection();
};

// Pins the state before anything is opened: names, types and parameters are set and no connection
// is made.
void TestSettings::connectionsAtCreation()
{
    CFP_ENGINE_INDEPENDENT();
    testsupport::ConfigFolder config;
    // Must come before DataAccess, whose constructor takes the default password into Params.
    config.writeDeployment(kConfigIntegPassword, kPathoDefaultPassword);
    DataAccess data;
    QCOMPARE(data.AdvantageGeneral.AliasName, QStringLiteral("Data"));
    QCOMPARE(data.AdvantageDepartement.AliasName, QStringLiteral("BM"));
    for (const TAdsConnection *connection : {&data.AdvantageGeneral, &data.AdvantageDepartement}) {
        QCOMPARE(connection->AdsServerTypes,
                 TAdsConnection::stADS_REMOTE | TAdsConnection::stADS_LOCAL);
        QVERIFY(!connection->LoginPrompt);
        QVERIFY(!connection->isConnected());
    }
    QCOMPARE(data.DatabasePatho.DatabaseName, QStringLiteral("DatabaseMLQV"));
    QCOMPARE(data.DatabasePatho.ServerType, TSDDatabase::stSQLServer);
    QVERIFY(!data.DatabasePatho.LoginPrompt);
    QVERIFY(!data.DatabasePatho.KeepConnection);
    QCOMPARE(data.DatabasePatho.TransIsolation, TSDDatabase::tiDirtyRead);
    QCOMPARE(data.DatabasePatho.SessionName, QStringLiteral("Default"));
    // The only entry until SetupDatabasePatho() replaces it. The key is in capitals here, while
    // the setup writes "Password".
    QCOMPARE(data.DatabasePatho.Params, QStringList{"PASSWORD=" + kPathoDefaultPassword});
    QCOMPARE(data.DatabasePatho.RemoteDatabase, QString());
    QVERIFY(!data.DatabasePatho.isConnected());
    // The name is given in lower case on purpose: the lookup ignores case and returns the object
    // itself, hence the comparison of addresses.
    QCOMPARE(TSDDatabase::findByName(QStringLiteral("databasemlqv")), &data.DatabasePatho);

    QCOMPARE(data.ConfigInteg.TableName, QStringLiteral("Configinteg.adt"));
    // The table uses the department connection, not one of its own. That is why disconnecting the
    // department closes it in a later test.
    QCOMPARE(&data.ConfigInteg.connection(), &data.AdvantageDepartement);
    // Each field member must be bound to its own column. Two names swapped would open without an
    // error and hand over the wrong value.
    const QList<QPair<const TField *, const char *>> fields{
        {&data.ConfigIntegLaboratoire, "Laboratoire"},
        {&data.ConfigIntegLaboPassword, "LaboPassword"},
        {&data.ConfigIntegLaboUser, "LaboUser"},
        {&data.ConfigIntegPathologie, "Pathologie"},
        {&data.ConfigIntegPathoPassword, "PathoPassword"},
        {&data.ConfigIntegPathoUser, "PathoUser"},
        {&data.ConfigIntegBanqueSang, "BanqueSang"},
        {&data.ConfigIntegBSPassword, "BSPassword"},
        {&data.ConfigIntegBSUser, "BSUser"},
        {&data.ConfigIntegLaboAlias, "LaboAlias"},
        {&data.ConfigIntegPathoAlias, "PathoAlias"},
        {&data.ConfigIntegBSAlias, "BSAlias"}};
    for (const auto &[field, name] : fields)
        QCOMPARE(field->fieldName(), QLatin1String(name));
}

void TestSettings::deploymentSettingsAreRead()
{
    CFP_ENGINE_INDEPENDENT();
    testsupport::ConfigFolder config;
    // Written as QSettings writes a value holding a comma or a semicolon.
    writeFile(clientconfig::deploymentFile(),
              "[deployment]\nConfigIntegPassword=\"a,b;c\"\nPathoDefaultPassword=p=q\n",
              kOwnerOnly);
    const DeploymentSettings settings = DeploymentSettings::read(clientconfig::deploymentFile());
    // Without the quotes QSettings would split the value at the comma and take the semicolon for
    // the start of a comment.
    QCOMPARE(settings.ConfigIntegPassword, QStringLiteral("a,b;c"));
    // Only the first equals sign separates key from value, so p=q arrives whole.
    QCOMPARE(settings.PathoDefaultPassword, QStringLiteral("p=q"));
}

void TestSettings::deploymentFileRefused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    // Both keys are present but in another group, so the first one asked for is reported as
    // missing.
    QTest::newRow("a file without the group is refused")
        << QByteArray("[other]\nConfigIntegPassword=x\nPathoDefaultPassword=y\n")
        << "Le réglage de déploiement ConfigIntegPassword manque";
    // The password that is present is the one the message must not repeat, as the test checks for
    // every row.
    QTest::newRow("a file without the default pathology password is refused")
        << QByteArray("[deployment]\nConfigIntegPassword=x-Secret-1\n")
        << "Le réglage de déploiement PathoDefaultPassword manque";
    // QSettings reads such a value as a list, here x-Secret-1 and 2, and the blanks round the
    // comma would be lost.
    QTest::newRow("an unquoted comma is refused rather than guessed")
        << QByteArray("[deployment]\nConfigIntegPassword=x-Secret-1,2\nPathoDefaultPassword=y\n")
        << "contient une virgule hors guillemets";
    QTest::newRow("a password given twice is refused rather than one of them taken")
        << QByteArray("[deployment]\nConfigIntegPassword=x-Secret-1\nPathoDefaultPassword=y\n"
                      "ConfigIntegPassword=x-Secret-1b\n")
        << "est ambigu : la clé ConfigIntegPassword de la section [deployment] est donnée deux "
           "fois, ligne 2 et ligne 4";
    QTest::newRow("a second group in capitals is refused")
        << QByteArray("[deployment]\nConfigIntegPassword=x-Secret-1\n[Deployment]\n"
                      "PathoDefaultPassword=y\n")
        << "est ambigu : la section [Deployment] de la ligne 3 reprend la section [deployment] "
           "de la ligne 1";
}

void TestSettings::deploymentFileRefused()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    testsupport::ConfigFolder config;
    writeFile(clientconfig::deploymentFile(), content, kOwnerOnly);
    const QString message =
        errorOf([] { DeploymentSettings::read(clientconfig::deploymentFile()); });
    // An accepted file gives an empty message, which contains no expected text and so fails here.
    QVERIFY2(message.contains(expected), qPrintable(message));
    // Some rows hold this text as a password: the error may name the key and the line but not the
    // value.
    QVERIFY(!message.contains(QLatin1String("x-Secret-1")));
}

void TestSettings::deploymentFileErrorSurfacesAtTheSettingsOpen()
{
    CFP_ENGINE_INDEPENDENT();
    StartFixture fixture(sqldialect::Engine::Sqlite);
    fixture.createConfigInteg();
    // Removed after the fixture has written everything else, so that the deployment file is all
    // that lacks.
    QVERIFY(QFile::remove(fixture.deploymentFile()));
    // The constructor must get through without the file; the error waits until the settings table
    // is opened.
    DataAccess data;
    QVERIFY(!data.DatabasePatho.Params.join(QString()).contains(kPathoDefaultPassword));
    const QString message = errorOf([&] { data.ConfigInteg.open(); });
    // The whole text is compared, as it has to give both the path and the command that writes the
    // file.
    QCOMPARE(message, QStringLiteral("Fichier des réglages de déploiement introuvable : ") +
                          fixture.deploymentFile() +
                          QStringLiteral(" ; écrivez-le avec « cfp-admin write-deployment »"));
    // After the failed open the fields read as empty.
    QCOMPARE(data.ConfigIntegPathoUser.asString(), QString());
}

void TestSettings::deploymentFileReadableByOthersIsRefused_data()
{
    QTest::addColumn<QFile::Permissions>("permissions");
    QTest::addColumn<bool>("refused");
    // The rows stand for the modes 0600, 0400, 0640, 0644, 0604 and 0620, in this order.
    QTest::newRow("owner read and write is accepted") << kOwnerOnly << false;
    // The cast gives the column's exact type: a single enumerator is not yet a set of flags.
    QTest::newRow("owner read only is accepted") << QFile::Permissions(QFile::ReadOwner) << false;
    QTest::newRow("readable by the group is refused") << (kOwnerOnly | QFile::ReadGroup) << true;
    QTest::newRow("readable by everyone is refused")
        << (kOwnerOnly | QFile::ReadGroup | QFile::ReadOther) << true;
    // A check of the group's bits alone would let this one through.
    QTest::newRow("readable by others only is refused") << (kOwnerOnly | QFile::ReadOther) << true;
    // Reading is not the only concern: whoever may write the file could replace the passwords.
    QTest::newRow("writable by the group is refused") << (kOwnerOnly | QFile::WriteGroup) << true;
}

void TestSettings::deploymentFileReadableByOthersIsRefused()
{
    CFP_ENGINE_INDEPENDENT();
#ifndef Q_OS_UNIX
    QSKIP("POSIX permissions only");
#endif
    QFETCH(QFile::Permissions, permissions);
    QFETCH(bool, refused);
    testsupport::ConfigFolder config;
    // The content is complete and valid, so only the permissions can cause a refusal.
    config.writeDeployment(kConfigIntegPassword, kPathoDefaultPassword);
    QVERIFY(QFile::setPermissions(clientconfig::deploymentFile(), permissions));
    const QString message =
        errorOf([] { DeploymentSettings::read(clientconfig::deploymentFile()); });
    // An empty message means that the file was read, which the first two rows expect.
    QCOMPARE(!message.isEmpty(), refused);
    if (refused) {
        QVERIFY2(message.contains(QStringLiteral("accessible à d'autres utilisateurs")),
                 qPrintable(message));
        // The path is told so that the user knows which file to correct; neither password may go
        // with it.
        QVERIFY(message.contains(clientconfig::deploymentFile()));
        QVERIFY(!message.contains(kConfigIntegPassword));
        QVERIFY(!message.contains(kPathoDefaultPassword));
    }
}

void TestSettings::settingsRecordReadsDecrypted()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    StartFixture fixture(engine);
    SettingsRecord settings;
    settings.pathologie = 8;
    fixture.createConfigInteg(settings);
    DataAccess data;
    // The second round shows that a table closed once is decrypted again at its next open.
    for (int round = 0; round < 2; ++round) {
        // The after-open handler runs at every open.
        data.ConfigInteg.open();
        QCOMPARE(data.ConfigInteg.recordCount(), 1);
        // The values given as literals here are those the fixture writes when a test sets nothing
        // else.
        QCOMPARE(data.ConfigIntegLaboratoire.asInteger(), 3);
        QCOMPARE(data.ConfigIntegLaboPassword.asString(), QStringLiteral("labo-pw"));
        QCOMPARE(data.ConfigIntegLaboUser.asString(), QStringLiteral("labo_user"));
        QCOMPARE(data.ConfigIntegPathologie.asInteger(), 8);
        QCOMPARE(data.ConfigIntegPathoPassword.asString(), settings.pathoPassword);
        QCOMPARE(data.ConfigIntegPathoUser.asString(), settings.pathoUser);
        QCOMPARE(data.ConfigIntegBanqueSang.asInteger(), 5);
        QCOMPARE(data.ConfigIntegBSPassword.asString(), QStringLiteral("bs-pw"));
        QCOMPARE(data.ConfigIntegBSUser.asString(), QStringLiteral("bs_user"));
        QCOMPARE(data.ConfigIntegLaboAlias.asString(), QStringLiteral("LABO"));
        QCOMPARE(data.ConfigIntegPathoAlias.asString(), settings.pathoAlias);
        QCOMPARE(data.ConfigIntegBSAlias.asString(), QStringLiteral("BANQUE"));
        data.ConfigInteg.close();
        // Closing blanks the fields. A code of 0 configures nothing, which SetupDatabasePatho()
        // meets when it runs after the close.
        QCOMPARE(data.ConfigIntegPathologie.asInteger(), 0);
        QCOMPARE(data.ConfigIntegPathoUser.asString(), QString());
    }
}

void TestSettings::wrongSettingsPasswordIsAnError()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    StartFixture fixture(engine);
    // The record is sealed with another password while the deployment file keeps the usual one, so
    // both can be read but do not fit together.
    fixture.createConfigInteg(SettingsRecord{}, QStringLiteral("another-password"));
    DataAccess data;
    const QString message = errorOf([&] { data.ConfigInteg.open(); });
    QVERIFY2(message.contains(QLatin1String("Mot de passe de chiffrement incorrect")),
             qPrintable(message));
    // The message must not tell the password that was tried.
    QVERIFY(!message.contains(kConfigIntegPassword));
    // A failed open leaves no part of the record in the fields.
    QCOMPARE(data.ConfigIntegPathoUser.asString(), QString());
    QCOMPARE(data.ConfigIntegPathologie.asInteger(), 0);
}

void TestSettings::missingSettingsTableIsAnError()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    // createConfigInteg() is left out on purpose: the database is there and the table is not.
    StartFixture fixture(engine);
    DataAccess data;
    const QString message = errorOf([&] { data.ConfigInteg.open(); });
    QVERIFY2(message.contains(QLatin1String("Configinteg.adt")), qPrintable(message));
    QVERIFY(!data.ConfigInteg.active());
}

void TestSettings::tamperedKeyCostIsRefusedAtOnce_data()
{
    // Each row is the SET part of an SQL update, added to the statement in the test.
    QTest::addColumn<QString>("change");
    // Without bounds this one derives for hours before the window shows.
    QTest::newRow("the largest pass count libsodium takes")
        << QStringLiteral("OpsLimit = 4294967295, MemLimit = 8192");
    QTest::newRow("a thousand passes") << QStringLiteral("OpsLimit = 1000");
    // 1099511627776 is 1024 to the fourth power, in bytes.
    QTest::newRow("a terabyte of memory") << QStringLiteral("MemLimit = 1099511627776");
    // This row and the next test the lower bound; the three above test the upper ones.
    QTest::newRow("a negative pass count") << QStringLiteral("OpsLimit = -1");
    QTest::newRow("no pass at all") << QStringLiteral("OpsLimit = 0");
}

void TestSettings::tamperedKeyCostIsRefusedAtOnce()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, change);
    StartFixture fixture(engine);
    fixture.createConfigInteg();
    // The record was sealed with valid costs, and only the stored numbers change afterwards. They
    // come from the database, so they must be checked before a key is derived from them.
    fixture.execDepartement(QStringLiteral("update AdsEncryption set ") + change);
    DataAccess data;
    const QString message = errorOf([&] { data.ConfigInteg.open(); });
    // The text is that of the bounds check: a derivation that had been tried would end in a long
    // wait or another error.
    QVERIFY2(message.contains(QLatin1String("hors des bornes")), qPrintable(message));
    QVERIFY(!message.contains(kConfigIntegPassword));
    QCOMPARE(data.ConfigIntegPathologie.asInteger(), 0);
}

void TestSettings::setupDatabasePatho_data()
{
    QTest::addColumn<int>("pathologie");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<int>("serverType");

    const QString user = QStringLiteral("patho_user");
    const QString password = QStringLiteral("Patho-Login-Pw-1187");
    // Covers the codes that configure a connection together with their neighbours: 1, 2, 3 and 8
    // do, 0, 4 to 7, 9 and 10 do not.
    for (int code = 0; code <= 10; ++code) {
        const bool configured = code == 1 || code == 2 || code == 3 || code == 8;
        // Only code 1 gives Oracle. For a code that configures nothing this is the type set at
        // creation, which must stay.
        const int type = code == 1 ? TSDDatabase::stOracle : TSDDatabase::stSQLServer;
        const QString name = configured ? QStringLiteral("code %1 configures a %2 connection")
                                              .arg(code)
                                              .arg(code == 1 ? QStringLiteral("Oracle")
                                                             : QStringLiteral("SQL Server"))
                                        : QStringLiteral("code %1 configures nothing").arg(code);
        QTest::newRow(qPrintable(name)) << code << user << password << configured << type;
    }
    // The largest value of a signed 16-bit integer.
    QTest::newRow("code 32767 configures nothing")
        << 32767 << user << password << false << int(TSDDatabase::stSQLServer);
    // The entries are then "USER NAME=" and "Password=" with nothing after the sign; the default
    // password must not come back in their place.
    QTest::newRow("empty user and password still give both entries")
        << 2 << QString() << QString() << true << int(TSDDatabase::stSQLServer);
    QTest::newRow("empty user and password on Oracle still give both entries")
        << 1 << QString() << QString() << true << int(TSDDatabase::stOracle);
}

void TestSettings::setupDatabasePatho()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(int, pathologie);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, configured);
    QFETCH(int, serverType);

    StartFixture fixture(sqldialect::Engine::Sqlite);
    SettingsRecord settings;
    settings.pathologie = pathologie;
    settings.pathoUser = user;
    settings.pathoPassword = password;
    fixture.createConfigInteg(settings);
    DataAccess data;
    // The setup takes its values from the fields of the open table, so the open has to come first.
    data.ConfigInteg.open();
    data.SetupDatabasePatho();

    if (configured) {
        // The whole list is compared: the default PASSWORD entry has to be gone, not merely
        // followed by the new ones.
        QCOMPARE(data.DatabasePatho.Params,
                 QStringList({"USER NAME=" + user, "Password=" + password}));
        QCOMPARE(data.DatabasePatho.RemoteDatabase, settings.pathoAlias);
    } else {
        // The state from creation, untouched.
        QCOMPARE(data.DatabasePatho.Params, QStringList{"PASSWORD=" + kPathoDefaultPassword});
        QCOMPARE(data.DatabasePatho.RemoteDatabase, QString());
    }
    QCOMPARE(int(data.DatabasePatho.ServerType), serverType);
    // The setup only prepares the connection; connecting is left to a later step.
    QVERIFY(!data.DatabasePatho.isConnected());
}

void TestSettings::setupAfterTheSettingsTableClosedKeepsTheFirstConfiguration()
{
    CFP_ENGINE_INDEPENDENT();
    StartFixture fixture(sqldialect::Engine::Sqlite);
    SettingsRecord settings;
    // Oracle differs from the type set at creation, so a configuration that fell back to the
    // defaults would show.
    settings.pathologie = 1;
    fixture.createConfigInteg(settings);
    DataAccess data;
    data.ConfigInteg.open();
    data.SetupDatabasePatho();
    // What every run does next: the department disconnect closes the table.
    data.AdvantageDepartement.disconnect();
    QVERIFY(!data.ConfigInteg.active());
    // The table is closed and its code reads 0, so this second call must leave the values of the
    // first in place.
    data.SetupDatabasePatho();
    QCOMPARE(data.DatabasePatho.ServerType, TSDDatabase::stOracle);
    QCOMPARE(data.DatabasePatho.Params, QStringList({"USER NAME=" + settings.pathoUser,
                                                     "Password=" + settings.pathoPassword}));
    QCOMPARE(data.DatabasePatho.RemoteDatabase, settings.pathoAlias);
}

void TestSettings::setupDisconnectsThePathologyConnection()
{
    CFP_ENGINE_INDEPENDENT();
    StartFixture fixture(sqldialect::Engine::Sqlite);
    const QString pathology = fixture.config().filePath(QStringLiteral("pathology.sqlite"));
    // Any valid SQLite database will do for a connection, so the department's file serves as the
    // pathology database.
    QFile::copy(clientconfig::resolveAlias(QStringLiteral("BM")).path, pathology);
    // The existing text is read and written back with the new section added, since the other
    // connections still need their own sections. It must be in place before the connect below.
    fixture.config().writeClientIni(
        QString::fromUtf8(testsupport::readAll(clientconfig::clientFile())) +
        testsupport::pathologySqliteSection());
    SettingsRecord settings;
    settings.pathologie = 0;
    fixture.createConfigInteg(settings);
    DataAccess data;
    data.DatabasePatho.RemoteDatabase = pathology;
    data.DatabasePatho.connect();
    // Without an open connection here, the check at the end would pass for a setup that does
    // nothing.
    QVERIFY(data.DatabasePatho.isConnected());
    data.ConfigInteg.open();
    // Even a code that configures nothing disconnects first.
    data.SetupDatabasePatho();
    QVERIFY(!data.DatabasePatho.isConnected());
    // The code 0 changes nothing but the connection's state: the path set by the test stays.
    QCOMPARE(data.DatabasePatho.RemoteDatabase, pathology);
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    // No window is opened here, so the application object without a user interface is enough.
    QCoreApplication app(argc, argv);
    TestSettings test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings.moc"
