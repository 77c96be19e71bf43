/*
 * Sets up the database connections and the ConfigInteg table, and sends the closing and reopening
 * of the Advantage connections through onConnections(). The deployment passwords are read once, at
 * construction, and a failure is kept until someone needs them. Opening ConfigInteg runs
 * ConfigIntegAfterOpen(), which supplies the password that decrypts its records;
 * SetupDatabasePatho() then relies on those records to configure DatabasePatho.
 */
#include "data/data_access.h"

#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/schema/site_schema.h"

namespace {
void configure(TAdsConnection &connection, const QString &alias)
{
    connection.AliasName = alias;
    connection.AdsServerTypes = TAdsConnection::stADS_REMOTE | TAdsConnection::stADS_LOCAL;
    connection.LoginPrompt = false;
}
} // namespace

DataAccess::DataAccess(QObject *parent) : DataAccess(Connections::OnCallingThread, parent) {}

// The fields are built from ConfigInteg, and ConfigInteg from AdvantageDepartement. Members are
// constructed in the order of their declaration, not of this list, so the class must declare them
// in that order.
DataAccess::DataAccess(Connections connections, QObject *parent)
    : QObject(parent), ConfigInteg(AdvantageDepartement),
      ConfigIntegLaboratoire(ConfigInteg, QStringLiteral("Laboratoire")),
      ConfigIntegLaboPassword(ConfigInteg, QStringLiteral("LaboPassword")),
      ConfigIntegLaboUser(ConfigInteg, QStringLiteral("LaboUser")),
      ConfigIntegPathologie(ConfigInteg, QStringLiteral("Pathologie")),
      ConfigIntegPathoPassword(ConfigInteg, QStringLiteral("PathoPassword")),
      ConfigIntegPathoUser(ConfigInteg, QStringLiteral("PathoUser")),
      ConfigIntegBanqueSang(ConfigInteg, QStringLiteral("BanqueSang")),
      ConfigIntegBSPassword(ConfigInteg, QStringLiteral("BSPassword")),
      ConfigIntegBSUser(ConfigInteg, QStringLiteral("BSUser")),
      ConfigIntegLaboAlias(ConfigInteg, QStringLiteral("LaboAlias")),
      ConfigIntegPathoAlias(ConfigInteg, QStringLiteral("PathoAlias")),
      ConfigIntegBSAlias(ConfigInteg, QStringLiteral("BSAlias"))
{
    // A missing or refused file does not stop construction: its message is kept, and
    // deploymentSettings() throws it when a password is asked for.
    try {
        m_deployment = DeploymentSettings::read(clientconfig::deploymentFile());
    } catch (const Error &error) {
        m_deploymentError = error.message();
    }

    configure(AdvantageGeneral, QStringLiteral("Data"));
    configure(AdvantageDepartement, QStringLiteral("BM"));

    DatabasePatho.DatabaseName = QString::fromLatin1(TSDDatabase::kPathoDatabaseName);
    DatabasePatho.ServerType = TSDDatabase::stSQLServer;
    DatabasePatho.LoginPrompt = false;
    DatabasePatho.KeepConnection = false;
    DatabasePatho.TransIsolation = TSDDatabase::tiDirtyRead;
    DatabasePatho.SessionName = QStringLiteral("Default");
    // Without deployment settings the password is left empty. SetupDatabasePatho() replaces these
    // parameters for a supported server kind.
    DatabasePatho.Params = {QStringLiteral("PASSWORD=") +
                            (m_deployment ? m_deployment->PathoDefaultPassword : QString())};

    ConfigInteg.TableName = QStringLiteral("Configinteg.adt");
    // A handler, not the afterOpen signal: its Error must leave open().
    ConfigInteg.setAfterOpenHandler([this](TDataSet &) { ConfigIntegAfterOpen(); });

    // A null m_thread is what marks the connections as living on the calling thread; the
    // destructor and toWaitingThread() both test it.
    if (connections == Connections::OnOwnThread)
        m_thread = std::make_unique<ConnectionThread>();
}

// The members are destroyed after this body, on the calling thread. Connections opened on m_thread
// must therefore be closed here, while that thread still runs, since a Qt SQL connection belongs
// to the thread that opened it.
DataAccess::~DataAccess()
{
    // On the calling thread, the connections end with their objects.
    if (m_thread)
        closeConnections();
}

void DataAccess::closeConnections()
{
    onConnections([this] {
        AdvantageDepartement.disconnect();
        AdvantageGeneral.disconnect();
    });
}

void DataAccess::disconnectDepartement(const std::function<void()> &whileWaiting)
{
    // Its rows are in memory: closing touches no connection.
    ConfigInteg.close();
    onConnections([this] { AdvantageDepartement.disconnect(); }, whileWaiting);
}

void DataAccess::reopenEndedSessions(const std::function<void()> &whileWaiting)
{
    // Both go in one job, so the caller waits once. If the first throws, the second is not tried.
    onConnections(
        [this] {
            AdvantageGeneral.reopenIfEnded();
            AdvantageDepartement.reopenIfEnded();
        },
        whileWaiting);
}

void DataAccess::toWaitingThread(const std::function<void()> &call)
{
    if (m_thread)
        m_thread->toWaitingThread(call);
    else
        call();
}

QString DataAccess::startPeriod()
{
    return QStringLiteral("0713");
}

void DataAccess::openAtStart(const std::function<void()> &openPeriods)
{
    // Opened first: when the deployment password is unavailable, the Error leaves open() and
    // openPeriods is not called.
    ConfigInteg.open();
    openPeriods();
}

const DeploymentSettings &DataAccess::deploymentSettings() const
{
    // The stored message is thrown again at each call; the file is not read again here.
    if (!m_deployment)
        throw Error(m_deploymentError);
    return *m_deployment;
}

void DataAccess::ConfigIntegAfterOpen()
{
    // AdsEnableEncryption re-reads the records decrypted.
    ConfigInteg.AdsEnableEncryption(deploymentSettings().ConfigIntegPassword);
}

void DataAccess::SetupDatabasePatho()
{
    // Done before the kind is tested, so an unsupported kind leaves the database disconnected,
    // with its earlier parameters untouched.
    DatabasePatho.disconnect();
    const int pathologie = ConfigIntegPathologie.asInteger();
    if (!siteschema::isSupportedKind(pathologie))
        return;
    // The parameters are appended below, so without this the default password, or those of an
    // earlier call, would stay in the list beside the new ones.
    DatabasePatho.Params.clear();
    DatabasePatho.ServerType =
        siteschema::isOracleKind(pathologie) ? TSDDatabase::stOracle : TSDDatabase::stSQLServer;
    DatabasePatho.Params << QStringLiteral("USER NAME=") + ConfigIntegPathoUser.asString();
    DatabasePatho.Params << QStringLiteral("Password=") + ConfigIntegPathoPassword.asString();
    DatabasePatho.RemoteDatabase = ConfigIntegPathoAlias.asString();
}
