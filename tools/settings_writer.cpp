#include "tools/settings_writer.h"

#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/ads_table.h"
#include "data/patho/odbc_connection_string.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

namespace settingswriter {

namespace {

constexpr auto kSettingsTable = "Configinteg.adt";

// Every field of the settings record, in its order; the integer ones first
// read as 0 in a new record, the texts as empty.
const QStringList &recordFields()
{
    static const QStringList fields{
        QStringLiteral("Laboratoire"), QStringLiteral("LaboPassword"),  QStringLiteral("LaboUser"),
        QStringLiteral("Pathologie"),  QStringLiteral("PathoPassword"), QStringLiteral("PathoUser"),
        QStringLiteral("BanqueSang"),  QStringLiteral("BSPassword"),    QStringLiteral("BSUser"),
        QStringLiteral("LaboAlias"),   QStringLiteral("PathoAlias"),    QStringLiteral("BSAlias")};
    return fields;
}

bool isIntegerField(const QString &field)
{
    return field == QLatin1String("Laboratoire") || field == QLatin1String("Pathologie") ||
           field == QLatin1String("BanqueSang");
}

bool sameValue(const QVariant &written, const QVariant &read)
{
    return written.toString() == read.toString();
}

} // namespace

void writeDeploymentFile(const QString &file, const DeploymentSettings &settings)
{
    const QFileInfo info(file);
    if (!QDir().mkpath(info.absolutePath())) {
        throw Error(QStringLiteral("Création du dossier %1 impossible").arg(info.absolutePath()));
    }
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    // The file is private before the first secret reaches it; QSettings
    // then keeps its permissions when it replaces it.
    if (info.exists()) {
        if (!QFile::setPermissions(file, ownerOnly)) {
            throw Error(QStringLiteral("Impossible de réserver %1 à son propriétaire : vérifiez "
                                       "que ce fichier vous appartient")
                            .arg(file));
        }
    } else {
        QFile created(file);
        if (!created.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly)) {
            throw Error(
                QStringLiteral("Création de %1 impossible : %2").arg(file, created.errorString()));
        }
    }
    deployment::checkOwnerOnly(file);
    {
        QSettings ini(file, QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("deployment"));
        ini.setValue(QStringLiteral("ConfigIntegPassword"), settings.ConfigIntegPassword);
        ini.setValue(QStringLiteral("PathoDefaultPassword"), settings.PathoDefaultPassword);
        ini.endGroup();
        ini.sync();
        if (ini.status() != QSettings::NoError)
            throw Error(QStringLiteral("Écriture de %1 impossible").arg(file));
    }
    const DeploymentSettings back = DeploymentSettings::read(file);
    if (back.ConfigIntegPassword != settings.ConfigIntegPassword ||
        back.PathoDefaultPassword != settings.PathoDefaultPassword) {
        throw Error(
            QStringLiteral("Les réglages relus dans %1 diffèrent de ceux qui ont été écrits")
                .arg(file));
    }
}

bool settingsTableExists(TAdsConnection &connection)
{
    const QString wanted = TAdsTable::sqlName(QLatin1String(kSettingsTable));
    const QStringList tables = connection.database().tables(QSql::Tables);
    for (const QString &table : tables) {
        if (table.compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool isSupportedKind(int pathologie)
{
    return pathologie == 1 || pathologie == 2 || pathologie == 3 || pathologie == 8;
}

RecordWrite writeSettingsRecord(TAdsConnection &connection, const QString &configIntegPassword,
                                const PathologySettings &settings)
{
    if (configIntegPassword.isEmpty()) {
        throw Error(QStringLiteral("Le mot de passe de la table Configinteg "
                                   "(ConfigIntegPassword) ne peut pas être vide"));
    }
    if (!isSupportedKind(settings.Pathologie)) {
        throw Error(QStringLiteral("Code Pathologie %1 non pris en charge : 1 (Oracle), 2, 3 ou "
                                   "8 (SQL Server)")
                        .arg(settings.Pathologie));
    }
    // What the pathology connection could not pass to its driver is refused
    // now rather than at the first correction run.
    try {
        const QString probe = QStringLiteral(
            "Driver=x;Server=${server};Database=${database};Remote=${remote};UID=${user};"
            "PWD=${password}");
        odbcconnection::build(
            probe, settings.Pathologie == 1
                       ? odbcconnection::oracleValues(settings.PathoAlias, settings.PathoUser,
                                                      settings.PathoPassword)
                       : odbcconnection::sqlServerValues(settings.PathoAlias, settings.PathoUser,
                                                         settings.PathoPassword));
    } catch (const Error &error) {
        throw Error(QStringLiteral("Réglages refusés, rien n'a été écrit : %1 (UID : PathoUser, "
                                   "PWD : PathoPassword, Server, Database et Remote : PathoAlias)")
                        .arg(error.message()));
    }
    const QString tableName = QLatin1String(kSettingsTable);
    QSqlDatabase db = connection.database();
    if (!settingsTableExists(connection))
        TAdsTable::createEncrypted(connection, tableName, configIntegPassword);

    TAdsTable table(connection);
    table.TableName = tableName;
    table.open();
    if (!table.isEncrypted()) {
        throw Error(QStringLiteral("La table %1 de l'alias \"%2\" existe mais n'est pas chiffrée : "
                                   "elle ne peut pas recevoir les réglages d'intégration")
                        .arg(tableName, connection.AliasName));
    }
    table.AdsEnableEncryption(configIntegPassword);
    if (table.recordCount() > 1) {
        throw Error(QStringLiteral("La table %1 contient %2 enregistrements au lieu d'un seul : "
                                   "rien n'a été écrit")
                        .arg(tableName)
                        .arg(table.recordCount()));
    }
    const RecordWrite outcome =
        table.recordCount() == 1 ? RecordWrite::Replaced : RecordWrite::Created;

    QVariantList values;
    for (const QString &field : recordFields()) {
        QVariant value = table.value(field);
        if (value.isNull())
            value = isIntegerField(field) ? QVariant(0) : QVariant(QString());
        values << value;
    }
    const auto set = [&](const QString &field, const QVariant &value) {
        values[recordFields().indexOf(field)] = value;
    };
    set(QStringLiteral("Pathologie"), settings.Pathologie);
    set(QStringLiteral("PathoUser"), settings.PathoUser);
    set(QStringLiteral("PathoPassword"), settings.PathoPassword);
    set(QStringLiteral("PathoAlias"), settings.PathoAlias);

    // The old record goes only if the new one is written.
    if (!db.transaction()) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Début de transaction impossible sur %1").arg(tableName),
            db.lastError()));
    }
    try {
        TAdsQuery clear(connection);
        clear.setSQL(QStringLiteral("Delete From %1").arg(TAdsTable::sqlName(tableName)));
        clear.prepare();
        clear.execSQL();
        clear.AdsCloseSQLStatement();
        table.appendRecord(recordFields(), values);
        if (!db.commit()) {
            throw Error(TAdsConnection::describe(
                QStringLiteral("Validation de l'écriture dans %1 impossible").arg(tableName),
                db.lastError()));
        }
    } catch (const Error &) {
        db.rollback();
        throw;
    }
    table.close();

    TAdsTable check(connection);
    check.TableName = tableName;
    check.open();
    check.AdsEnableEncryption(configIntegPassword);
    bool same = check.recordCount() == 1;
    for (int i = 0; same && i < recordFields().size(); ++i)
        same = sameValue(values[i], check.value(recordFields()[i]));
    check.close();
    if (!same) {
        throw Error(QStringLiteral("L'enregistrement relu dans %1 diffère de celui qui a été écrit")
                        .arg(tableName));
    }
    return outcome;
}

} // namespace settingswriter
