/*
 * Writes the deployment file and the single record of the encrypted settings table, and reads both
 * back to compare them with what was asked. The file is checked while still staged, before it
 * replaces the old one; the record is checked after its write is finished. writeSettingsRecord
 * judges the pathology values and then calls writeRecordFields, which picks one of two paths: a
 * missing or half-made table is created together with its record, and any other goes to
 * replaceRecord. Both paths take their values from recordValues and end in checkWritten.
 */
#include "tools/settings_writer.h"

#include "data/common/error.h"
#include "data/common/system_error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/ads_table.h"
#include "data/local/catalog.h"
#include "data/local/encrypted_records.h"
#include "data/local/sql_names.h"
#include "data/local/write_transaction.h"
#include "data/patho/odbc_connection_string.h"
#include "data/schema/site_schema.h"

#include <cerrno>
#include <cstdio>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#ifdef Q_OS_WIN
#include <string>
#include <windows.h>
#endif

namespace settingswriter {

namespace {

constexpr auto kSettingsTable = siteschema::kConfigIntegTable;

// Every field of the settings record, in its order; the integer ones first
// read as 0 in a new record, the texts as empty.
const QStringList &recordFields()
{
    return siteschema::configIntegFields();
}

bool isIntegerField(const QString &field)
{
    return siteschema::isIntegerField(field);
}

// Compared as text, because a value may come back in another type than it was written in: an int 8
// and a 64-bit 8 both read "8". A null and an empty text are also equal here.
bool sameValue(const QVariant &written, const QVariant &read)
{
    return written.toString() == read.toString();
}

// Renames `from` over `to` in one step; a link at `to` is itself replaced.
bool replaceFile(const QString &from, const QString &to, QString &why)
{
#ifdef Q_OS_WIN
    const std::wstring source = QDir::toNativeSeparators(from).toStdWString();
    const std::wstring target = QDir::toNativeSeparators(to).toStdWString();
    // Write-through makes the call wait until the move is on the disk. The error code must be
    // taken right after a failure, before another system call changes it.
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
        return true;
    why = QStringLiteral("erreur système %1").arg(GetLastError());
    return false;
#else
    // rename replaces the target in one step only within one file system, which is why the caller
    // stages its file in the target's own folder.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    why = systemerror::describe(errno);
    return false;
#endif
}

} // namespace

void writeDeploymentFile(const QString &file, const DeploymentSettings &settings)
{
    const QFileInfo info(file);
    const QString folder = info.absolutePath();
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(folder))
        throw Error(QStringLiteral("Création du dossier %1 impossible").arg(folder));
    // isDir follows links, so a link to a folder needs the second test to get through: the rename
    // replaces the link and leaves the folder alone.
    if (info.isDir() && !info.isSymLink()) {
        throw Error(QStringLiteral("%1 est un dossier : rien n'a été écrit ; supprimez-le ou "
                                   "renommez-le")
                        .arg(file));
    }
    // Staged beside the file, owner-only from its creation, checked, then
    // renamed over it: the result is exactly the two keys whatever the old
    // file held, and a symbolic link in its place is replaced, never
    // followed.
    QTemporaryFile staged(QDir(folder).filePath(QStringLiteral(".deployment.ini.XXXXXX")));
    // The X's of the template become a unique name. Until auto-removal is turned off at the end,
    // each throw below deletes the staged file on the way out.
    if (!staged.open()) {
        throw Error(QStringLiteral("Création d'un fichier temporaire dans %1 impossible : %2")
                        .arg(folder, systemerror::describeText(staged.errorString())));
    }
    // Closed but not removed: QSettings and the reader open the file by its name, which must be
    // free of this handle on Windows.
    staged.close();
    const QString stagedName = staged.fileName();
    {
        // QSettings keeps the mode of the file it replaces.
        QSettings ini(stagedName, QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("deployment"));
        ini.setValue(QStringLiteral("ConfigIntegPassword"), settings.ConfigIntegPassword);
        ini.setValue(QStringLiteral("PathoDefaultPassword"), settings.PathoDefaultPassword);
        ini.endGroup();
        // Forces the write now, so that status() can tell of a failure; left to the destructor, it
        // would go unnoticed.
        ini.sync();
        if (ini.status() != QSettings::NoError) {
            throw Error(QStringLiteral("Écriture dans le dossier %1 impossible (disque plein ou "
                                       "droits) : %2 n'a pas été modifié")
                            .arg(folder, file));
        }
    }
    // Read after the QSettings object is gone, with the reader the program itself uses, so a
    // password that does not survive the INI format is caught while the old file is still intact.
    const DeploymentSettings back = DeploymentSettings::read(stagedName);
    if (back.ConfigIntegPassword != settings.ConfigIntegPassword ||
        back.PathoDefaultPassword != settings.PathoDefaultPassword) {
        throw Error(QStringLiteral("Les réglages relus avant de remplacer %1 diffèrent de ceux "
                                   "qui ont été écrits : %1 n'a pas été modifié")
                        .arg(file));
    }
    QString why;
    if (!replaceFile(stagedName, file, why)) {
        throw Error(QStringLiteral("Remplacement de %1 impossible : %2 ; il n'a pas été modifié")
                        .arg(file, why));
    }
    // The staged name no longer exists after the rename, so there is nothing left for the
    // destructor to remove.
    staged.setAutoRemove(false);
}

bool settingsTableExists(TAdsConnection &connection)
{
    const QString wanted = sqlnames::table(QLatin1String(kSettingsTable));
    const QStringList tables = connection.database().tables(QSql::Tables);
    for (const QString &table : tables) {
        // A name that differs only in case is the same table.
        if (table.compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Three things must hold together: the table is not known as encrypted, it has no record, and its
// columns are exactly recno and sealed, in that order. An unencrypted table with a record or
// another column is not half-made, so it is never offered for repair; replaceRecord refuses it
// instead. An encrypted table that is merely empty is not half-made either and simply receives its
// first record.
bool settingsTableHalfMade(TAdsConnection &connection)
{
    if (!settingsTableExists(connection))
        return false;
    TAdsTable table(connection);
    table.TableName = QLatin1String(kSettingsTable);
    // Only looks: the answer must not change the table that is being judged.
    table.ReadOnly = true;
    table.open();
    if (table.isEncrypted() || table.recordCount() != 0)
        return false;
    table.close();
    QStringList names;
    const QList<catalog::Column> columns =
        catalog::columns(connection, sqlnames::table(QLatin1String(kSettingsTable)));
    for (const catalog::Column &column : columns)
        names << column.name.toLower();
    // List equality checks number and order too, so recno, sealed and a third column give false.
    // The names were lowered above, so case does not count.
    return names == QStringList{QStringLiteral("recno"), QStringLiteral("sealed")};
}

QString halfMadeDescription(const QString &alias)
{
    return QStringLiteral("La table Configinteg de l'alias « %1 » est restée à moitié créée : "
                          "elle est vide et absente du catalogue des tables chiffrées "
                          "(AdsEncryption), ce que laisse une écriture des réglages interrompue")
        .arg(alias);
}

bool isSupportedKind(int pathologie)
{
    return siteschema::isSupportedKind(pathologie);
}

// All the checks here come before the connection is touched, so a refusal leaves the database as
// it was.
RecordWrite writeSettingsRecord(TAdsConnection &connection, const QString &configIntegPassword,
                                const PathologySettings &settings,
                                const std::function<bool()> &allowRepair)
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
        // A throwaway template that uses every placeholder, so each value is put through the
        // builder's checks. The string it returns is dropped; only whether it throws matters.
        const QString probe = QStringLiteral(
            "Driver=x;Server=${server};Database=${database};Remote=${remote};UID=${user};"
            "PWD=${password}");
        odbcconnection::build(
            probe, siteschema::isOracleKind(settings.Pathologie)
                       ? odbcconnection::oracleValues(settings.PathoAlias, settings.PathoUser,
                                                      settings.PathoPassword)
                       : odbcconnection::sqlServerValues(settings.PathoAlias, settings.PathoUser,
                                                         settings.PathoPassword));
    } catch (const Error &error) {
        // The builder names connection string keys, so the message adds which setting feeds each
        // of them.
        throw Error(QStringLiteral("Réglages refusés, rien n'a été écrit : %1 (UID : PathoUser, "
                                   "PWD : PathoPassword, Server, Database et Remote : PathoAlias)")
                        .arg(error.message()));
    }
    // Only these four fields are passed on; the others keep their current values, or get the
    // defaults of a new record.
    return writeRecordFields(connection, configIntegPassword,
                             {{QStringLiteral("Pathologie"), settings.Pathologie},
                              {QStringLiteral("PathoUser"), settings.PathoUser},
                              {QStringLiteral("PathoPassword"), settings.PathoPassword},
                              {QStringLiteral("PathoAlias"), settings.PathoAlias}},
                             /*interactiveCost=*/true, allowRepair);
}

namespace {

// recordValues relies on this check: an unknown name would give it the index -1. The comparison is
// case-sensitive.
void refuseUnknownFields(const QVariantMap &fields)
{
    for (auto field = fields.cbegin(); field != fields.cend(); ++field) {
        if (!recordFields().contains(field.key())) {
            throw Error(QStringLiteral("Champ inconnu de l'enregistrement des réglages : %1")
                            .arg(field.key()));
        }
    }
}

// Every field's value, in the record's order: `fields` over the current
// record of `table`, or over a new record's when there is none.
QVariantList recordValues(const TAdsTable *table, const QVariantMap &fields)
{
    // Built in two passes: first the current values or defaults, then `fields` over them. With no
    // table and only Pathologie = 2 given, the result holds 2 there, 0 in the other integer fields
    // and empty text elsewhere.
    QVariantList values;
    for (const QString &field : recordFields()) {
        QVariant value = table ? table->value(field) : QVariant();
        // This also covers a null in an existing record, which is written back as 0 or as empty
        // text.
        if (value.isNull())
            value = isIntegerField(field) ? QVariant(0) : QVariant(QString());
        values << value;
    }
    // Comes last so that the caller's values win over both the stored ones and the defaults.
    for (auto field = fields.cbegin(); field != fields.cend(); ++field)
        values[recordFields().indexOf(field.key())] = field.value();
    return values;
}

// Replaces the record of the existing encrypted table, or adds the first;
// `values` gets what was written. The old record goes only if the new one
// is written.
RecordWrite replaceRecord(TAdsConnection &connection, const QString &configIntegPassword,
                          const QVariantMap &fields, QVariantList &values)
{
    // Reads, merges, deletes and appends inside one transaction. The values must be copied out
    // before the delete, since the fields that the caller did not name exist nowhere else.
    const QString tableName = QLatin1String(kSettingsTable);
    // Read and replaced under one write lock: no other writer in between.
    WriteTransaction transaction(
        connection,
        QStringLiteral("d'écriture des réglages dans %1").arg(sqlnames::table(tableName)));
    TAdsTable table(connection);
    table.TableName = tableName;
    table.open();
    // Writing on would put the passwords into an unencrypted table.
    if (!table.isEncrypted()) {
        throw Error(QStringLiteral("La table %1 de l'alias \"%2\" existe mais n'est pas "
                                   "chiffrée : elle ne peut pas recevoir les réglages "
                                   "d'intégration")
                        .arg(tableName, connection.AliasName));
    }
    // The password must be given before the current record's values are read and before the new
    // record is appended.
    table.AdsEnableEncryption(configIntegPassword);
    // With several records there is no telling which one holds the values to keep, so none is
    // touched.
    if (table.recordCount() > 1) {
        throw Error(QStringLiteral("La table %1 contient %2 enregistrements au lieu d'un "
                                   "seul : rien n'a été écrit")
                        .arg(tableName)
                        .arg(table.recordCount()));
    }
    // Decided before the delete, while the count still tells the cases apart. An existing but
    // empty table gives Created, as a new one does.
    const RecordWrite outcome =
        table.recordCount() == 1 ? RecordWrite::Replaced : RecordWrite::Created;
    values = recordValues(table.recordCount() == 1 ? &table : nullptr, fields);

    TAdsQuery clear(connection);
    // No Where clause is needed: the count above allows one record at most.
    clear.setSQL(QStringLiteral("Delete From %1").arg(sqlnames::table(tableName)));
    clear.prepare();
    clear.execSQL();
    clear.AdsCloseSQLStatement();
    table.appendRecord(recordFields(), values);
    // An exception before this point leaves the transaction uncommitted, and the old record stays.
    transaction.commit();
    table.close();
    return outcome;
}

// Reads the record back as the window would, and refuses any difference
// from `values`.
void checkWritten(TAdsConnection &connection, const QString &configIntegPassword,
                  const QVariantList &values)
{
    const QString tableName = QLatin1String(kSettingsTable);
    // A table object of its own, opened afresh with the password, so the values come from the
    // database and not from the object that wrote them. In replaceRecord's case the commit is
    // already done: an error here reports a difference and does not bring the old record back.
    TAdsTable check(connection);
    check.TableName = tableName;
    check.open();
    check.AdsEnableEncryption(configIntegPassword);
    // A record count other than 1 skips the loop, and the first field that differs ends it.
    bool same = check.recordCount() == 1;
    for (int i = 0; same && i < recordFields().size(); ++i)
        same = sameValue(values[i], check.value(recordFields()[i]));
    check.close();
    if (!same) {
        throw Error(QStringLiteral("L'enregistrement relu dans %1 diffère de celui qui a été écrit")
                        .arg(tableName));
    }
}

} // namespace

RecordWrite writeRecordFields(TAdsConnection &connection, const QString &configIntegPassword,
                              const QVariantMap &fields, bool interactiveCost,
                              const std::function<bool()> &allowRepair)
{
    // Tested here as well as in writeSettingsRecord, because this function is also called
    // directly.
    if (configIntegPassword.isEmpty()) {
        throw Error(QStringLiteral("Le mot de passe de la table Configinteg "
                                   "(ConfigIntegPassword) ne peut pas être vide"));
    }
    refuseUnknownFields(fields);
    const bool exists = settingsTableExists(connection);
    const bool halfMade = exists && settingsTableHalfMade(connection);
    // allowRepair is called for a half-made table only, so a question it asks does not appear in
    // other cases. An empty function, the default, counts as no.
    if (halfMade && !(allowRepair && allowRepair())) {
        throw Error(halfMadeDescription(connection.AliasName) +
                    QStringLiteral(" : rien n'a été écrit ; relancez « cfp-admin write-settings » "
                                   "avec --repair pour la recréer avec l'enregistrement"));
    }
    // Filled by whichever path is taken, then compared with the stored record by checkWritten.
    QVariantList values;
    RecordWrite outcome = RecordWrite::Created;
    if (!exists || halfMade) {
        // Table, catalog row and record in one transaction.
        values = recordValues(nullptr, fields);
        EncryptedTableCreation creation;
        creation.fieldNames = recordFields();
        creation.values = values;
        // Tells the creation that a table of this name is there and is to be replaced; it stays
        // false when the table was missing.
        creation.replaceHalfMade = halfMade;
        EncryptedRecords::create(connection, QLatin1String(kSettingsTable), configIntegPassword,
                                 interactiveCost, creation);
        outcome = halfMade ? RecordWrite::Repaired : RecordWrite::Created;
    } else {
        // Reached by each existing table that is not half-made, including the unencrypted ones,
        // which replaceRecord refuses.
        outcome = replaceRecord(connection, configIntegPassword, fields, values);
    }
    checkWritten(connection, configIntegPassword, values);
    return outcome;
}

} // namespace settingswriter
