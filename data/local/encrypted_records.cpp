/*
 * Keeps a table's rows as sealed blobs under a key derived from a password, with the derivation
 * settings and a sealed verifier in one catalog row per table. SQL statements here run through
 * fetchStatement(), which hides the two ways of running them. To read, call read(), then unlock(),
 * then decryptAll(): the order matters because read() drops the key. append() needs the key alone.
 * create() makes the table and catalog row that the other methods expect and reuses append() for a
 * first record. The table's name is part of what each seal is bound to, so a renamed table no
 * longer opens.
 */
#include "data/local/encrypted_records.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/config/record_cipher.h"
#include "data/config/secret_memory.h"
#include "data/local/ads_connection.h"
#include "data/local/sql_names.h"
#include "data/local/write_transaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPair>
#include <QSqlError>
#include <QSqlQuery>
#include <utility>

namespace {
// Catalog of encrypted tables: one row per table, name in lower case.
constexpr auto kCatalog = "AdsEncryption";

// unlock() only checks that this text opens and never compares it, so a change here affects new
// tables alone.
constexpr auto kVerifierText = "correctif-facturation-patho";

// "Periodes.adt" and "PERIODES" both give "periodes", so neither the catalog lookup nor the
// sealing data depends on how the caller spells the name. Throws Error for an invalid name, as
// sqlnames::table() does.
QString catalogKey(const QString &tableName)
{
    return sqlnames::table(tableName).toLower();
}

// Record 7 of Periodes gives "periodes:7". The same bytes must be rebuilt to open the record, so
// another format here would make the records already stored unreadable.
QByteArray recordAd(const QString &tableName, qlonglong recNo)
{
    return (catalogKey(tableName) + QLatin1Char(':') + QString::number(recNo)).toUtf8();
}

// Gives "verifier:periodes". A table named verifier would give "verifier:7" for its record 7, but
// no table name starts with a digit, so a verifier and a record never share the same data.
QByteArray verifierAd(const QString &tableName)
{
    return (QStringLiteral("verifier:") + catalogKey(tableName)).toUtf8();
}

// One statement with `?` markers: on PostgreSQL libpq's unnamed statement
// with the alias's settings (nothing left on a pooled server session),
// elsewhere Qt's prepare. Throws Error starting with `context`.
TAdsConnection::Fetched fetchStatement(TAdsConnection &connection, const QString &sql,
                                       const QVariantList &values, const QString &context)
{
    TAdsConnection::Fetched fetched;
    if (connection.waitsAsynchronously()) {
        sqldialect::Statement statement;
        statement.text = sql;
        // Each '?' in the text counts as a parameter, so a statement passed here must not hold one
        // inside a quoted literal.
        for (qsizetype at = sql.indexOf(QLatin1Char('?')); at >= 0;
             at = sql.indexOf(QLatin1Char('?'), at + 1)) {
            statement.markers << at;
            statement.parameters << QStringLiteral("value");
        }
        QVariantList texts;
        // The bytes 01 AB become the text \x01ab; other values are passed on as they are.
        for (const QVariant &value : values) {
            // bytea's hex input form: the parameters go as text.
            texts << (value.typeId() == QMetaType::QByteArray
                          ? QVariant(QStringLiteral("\\x") +
                                     QString::fromLatin1(value.toByteArray().toHex()))
                          : value);
        }
        try {
            connection.execWaiting(statement, texts, &fetched);
        } catch (const Error &error) {
            throw Error(context + QStringLiteral(" : ") + error.message());
        }
        return fetched;
    }
    QSqlQuery query(connection.database());
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        throw Error(TAdsConnection::describe(context, query.lastError()));
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        throw Error(TAdsConnection::describe(context, query.lastError()));
    // A CREATE, INSERT or DROP has no rows to fetch and returns the empty result.
    if (query.isSelect())
        fetched = TAdsConnection::fetchAll(query, context);
    return fetched;
}

// Compared without case because PostgreSQL folds an unquoted name to lower case: the catalog
// created as AdsEncryption is listed there as adsencryption.
bool hasCatalog(QSqlDatabase db)
{
    const QStringList tables = db.tables(QSql::Tables);
    for (const QString &table : tables) {
        if (table.compare(QLatin1String(kCatalog), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Null is tested first, so a null of any type is stored as JSON null and loses its type. Types
// without a case of their own, dates among them, are stored as the text that dates::toSqlValue()
// gives.
QJsonValue toJson(const QVariant &value)
{
    if (value.isNull())
        return QJsonValue::Null;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
        return QJsonValue(value.toDouble());
    case QMetaType::Bool:
        return QJsonValue(value.toBool());
    default:
        return QJsonValue(dates::toSqlValue(value).toString());
    }
}

// Gives back JSON's types rather than the original ones: a date returns as text, and a whole
// number as qlonglong even when it was stored from a double. 3.0 comes back as 3, while 2.5 stays
// a double.
QVariant fromJson(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (d == double(qint64(d)))
            return QVariant(qlonglong(d));
        return QVariant(d);
    }
    case QJsonValue::Bool:
        return QVariant(value.toBool());
    default:
        return QVariant(value.toString());
    }
}
} // namespace

EncryptedRecords::EncryptedRecords(TAdsConnection &connection, QString tableName)
    : m_connection(connection), m_tableName(std::move(tableName))
{
}

// Defined here, where recordcipher::Key is a complete type: the header only declares it, and
// unique_ptr needs the full type to delete the key.
EncryptedRecords::~EncryptedRecords() = default;

bool EncryptedRecords::isListed(TAdsConnection &connection, const QString &tableName)
{
    QSqlDatabase db = connection.database();
    // Without the catalog the SELECT would fail, and on PostgreSQL a failed statement makes the
    // rest of the surrounding transaction fail too; create() calls this inside one.
    if (!hasCatalog(db))
        return false;
    const TAdsConnection::Fetched fetched = fetchStatement(
        connection,
        QStringLiteral("SELECT COUNT(*) FROM %1 WHERE TableName = ?").arg(QLatin1String(kCatalog)),
        {catalogKey(tableName)},
        QStringLiteral("Lecture du catalogue des tables chiffrées impossible"));
    return fetched.rows.size() > 0 && fetched.rows.value(0, 0).toInt() > 0;
}

int EncryptedRecords::read()
{
    const TAdsConnection::Fetched fetched =
        fetchStatement(m_connection,
                       QStringLiteral("SELECT RecNo, Sealed FROM %1 ORDER BY RecNo")
                           .arg(sqlnames::table(m_tableName)),
                       {}, QStringLiteral("Ouverture de la table %1 impossible").arg(m_tableName));
    // The lists are replaced only once the fetch has succeeded: a throw above leaves the old
    // records and the key as they were.
    m_recordIds.clear();
    m_sealed.clear();
    for (qsizetype r = 0; r < fetched.rows.size(); ++r) {
        m_recordIds.append(fetched.rows.value(r, 0));
        m_sealed.append(fetched.rows.value(r, 1).toByteArray());
    }
    // unlock() must be called again after each read(), even when the password is the same.
    m_key.reset();
    return int(m_recordIds.size());
}

void EncryptedRecords::unlock(const QString &password)
{
    const TAdsConnection::Fetched meta =
        fetchStatement(m_connection,
                       QStringLiteral("SELECT Salt, OpsLimit, MemLimit, Verifier FROM %1 WHERE "
                                      "TableName = ?")
                           .arg(QLatin1String(kCatalog)),
                       {catalogKey(m_tableName)},
                       QStringLiteral("Lecture du catalogue des tables chiffrées impossible"));
    if (meta.rows.size() == 0)
        throw Error(QStringLiteral("La table %1 n'est plus au catalogue des tables chiffrées")
                        .arg(m_tableName));
    // The same key comes out only with the salt and limits the table was created with, so they are
    // taken from the catalog and not from newParams().
    recordcipher::KdfParams params;
    params.salt = meta.rows.value(0, 0).toByteArray();
    params.opsLimit = meta.rows.value(0, 1).toULongLong();
    params.memLimit = meta.rows.value(0, 2).toULongLong();
    const QByteArray verifier = meta.rows.value(0, 3).toByteArray();

    // Held apart until the verifier opens: a wrong password throws and leaves a key already in
    // m_key in place.
    std::unique_ptr<recordcipher::Key> key;
    try {
        key = std::make_unique<recordcipher::Key>(password, params);
    } catch (const Error &error) {
        throw Error(QStringLiteral("Ouverture de la table chiffrée %1 impossible : %2")
                        .arg(m_tableName, error.message()));
    }
    // The derivation alone does not reveal a wrong password; opening the verifier does.
    try {
        key->open(verifier, verifierAd(m_tableName));
    } catch (const Error &) {
        throw Error(QStringLiteral("Mot de passe de chiffrement incorrect pour la table %1")
                        .arg(m_tableName));
    }
    m_key = std::move(key);
}

// Works in two passes because records need not hold the same fields. The first opens them all and
// gathers the names in order of first appearance; the second lays each record out on the full
// list. Records with the fields (A, B) and (b, C) give the columns A, B, C. The key must be there:
// call unlock() first.
EncryptedRecords::Plain EncryptedRecords::decryptAll() const
{
    QStringList names;
    QVector<QVector<QPair<QString, QVariant>>> records;
    for (int i = 0; i < m_sealed.size(); ++i) {
        QByteArray plain;
        try {
            // m_recordIds and m_sealed must stay in step, index for index: a blob paired with
            // another record's number does not open.
            plain = m_key->open(m_sealed[i], recordAd(m_tableName, m_recordIds[i].toLongLong()));
        } catch (const Error &) {
            throw Error(QStringLiteral("L'enregistrement %1 de la table %2 est illisible : il a "
                                       "été altéré ou chiffré avec un autre mot de passe")
                            .arg(m_recordIds[i].toString(), m_tableName));
        }
        // The record holds the pathology password in clear.
        const QJsonArray pairs = QJsonDocument::fromJson(plain).array();
        secretmemory::wipe(plain);
        QVector<QPair<QString, QVariant>> fields;
        for (const auto &pair : pairs) {
            const QJsonArray p = pair.toArray();
            const QString name = p.at(0).toString();
            if (!names.contains(name, Qt::CaseInsensitive))
                names << name;
            fields.append({name, fromJson(p.at(1))});
        }
        records.append(fields);
    }
    Plain result;
    for (const auto &fields : std::as_const(records)) {
        // A field that the record lacks leaves its cell at the default value; a field that it
        // holds twice takes the later value.
        TDataSet::Row row(names.size());
        for (const auto &[name, value] : fields) {
            for (int c = 0; c < names.size(); ++c) {
                if (names[c].compare(name, Qt::CaseInsensitive) == 0)
                    row[c] = value;
            }
        }
        result.rows.append(std::move(row));
    }
    result.names = std::move(names);
    return result;
}

// Numbers, seals and inserts one record, then adds it to the lists that read() fills, so that
// decryptAll() sees it without another read. `values` must hold at least as many entries as
// `fieldNames`.
void EncryptedRecords::append(const QStringList &fieldNames, const QVariantList &values)
{
    if (!m_key) {
        throw Error(QStringLiteral("La table %1 est chiffrée : son mot de passe n'a pas été "
                                   "donné")
                        .arg(m_tableName));
    }
    QJsonArray pairs;
    for (int i = 0; i < fieldNames.size(); ++i)
        pairs.append(QJsonArray{sqlnames::field(fieldNames[i]), toJson(values[i])});
    const QString table = sqlnames::table(m_tableName);
    const QString context = QStringLiteral("Ajout dans la table %1 impossible").arg(m_tableName);
    // The number has to be known before sealing, since recordAd() includes it. An empty table
    // gives 1; records 1, 2 and 5 give 6. Two writers that obtain the same number collide on
    // RecNo's primary key, and the later INSERT throws.
    const TAdsConnection::Fetched next = fetchStatement(
        m_connection, QStringLiteral("SELECT COALESCE(MAX(RecNo), 0) + 1 FROM %1").arg(table), {},
        context);
    if (next.rows.size() == 0)
        throw Error(context);
    const qlonglong recNo = next.rows.value(0, 0).toLongLong();
    QByteArray plain = QJsonDocument(pairs).toJson(QJsonDocument::Compact);
    const QByteArray sealed = m_key->seal(plain, recordAd(m_tableName, recNo));
    // The clear text is no longer needed once sealed, and it goes before the INSERT, which can
    // throw.
    secretmemory::wipe(plain);
    fetchStatement(m_connection,
                   QStringLiteral("INSERT INTO %1 (RecNo, Sealed) VALUES (?, ?)").arg(table),
                   {recNo, sealed}, context);
    // Reached only when the INSERT succeeded, so a refused record does not enter the lists.
    m_recordIds.append(recNo);
    m_sealed.append(sealed);
}

void EncryptedRecords::create(TAdsConnection &connection, const QString &tableName,
                              const QString &password, bool interactiveCost,
                              const EncryptedTableCreation &creation)
{
    const recordcipher::KdfParams params = recordcipher::newParams(interactiveCost);
    auto key = std::make_unique<recordcipher::Key>(password, params);
    const QByteArray verifier = key->seal(QByteArray(kVerifierText), verifierAd(tableName));

    const QString table = sqlnames::table(tableName);
    // A throw from here to the commit destroys the guard, which rolls back the DROP, the new
    // tables and the catalog row together.
    WriteTransaction transaction(connection,
                                 QStringLiteral("de création de la table %1").arg(tableName));
    const bool postgres = connection.engine() == sqldialect::Engine::Postgresql;
    const QString blob = postgres ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    // Both checks come before the DROP and inside the transaction. A listed table or one with rows
    // is refused, and so is a table that does not exist, since the COUNT then fails.
    if (creation.replaceHalfMade) {
        if (isListed(connection, tableName)) {
            throw Error(QStringLiteral("La table %1 est au catalogue des tables chiffrées : "
                                       "elle n'est pas à moitié créée")
                            .arg(tableName));
        }
        const TAdsConnection::Fetched count =
            fetchStatement(connection, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table), {},
                           QStringLiteral("Lecture de la table %1 impossible").arg(tableName));
        if (count.rows.size() == 0 || count.rows.value(0, 0).toLongLong() != 0) {
            throw Error(QStringLiteral("La table %1 n'est pas vide : elle n'est pas remplacée")
                            .arg(tableName));
        }
        fetchStatement(connection, QStringLiteral("DROP TABLE %1").arg(table), {},
                       QStringLiteral("Suppression de la table %1 impossible").arg(tableName));
    }
    // The first encrypted table of a database brings the catalog with it.
    if (!hasCatalog(connection.database())) {
        fetchStatement(connection,
                       QStringLiteral("CREATE TABLE %1 (TableName VARCHAR(128) PRIMARY KEY, "
                                      "Salt %2 NOT NULL, OpsLimit BIGINT NOT NULL, MemLimit "
                                      "BIGINT NOT NULL, Verifier %2 NOT NULL)")
                           .arg(QLatin1String(kCatalog), blob),
                       {}, QStringLiteral("Création du catalogue des tables chiffrées impossible"));
    }
    fetchStatement(connection,
                   QStringLiteral("CREATE TABLE %1 (RecNo BIGINT PRIMARY KEY, Sealed %2 NOT NULL)")
                       .arg(table, blob),
                   {}, QStringLiteral("Création de la table %1 impossible").arg(tableName));
    // BIGINT is signed, hence the casts of the two limits; unlock() reads them back as unsigned.
    fetchStatement(
        connection,
        QStringLiteral("INSERT INTO %1 (TableName, Salt, OpsLimit, MemLimit, "
                       "Verifier) VALUES (?, ?, ?, ?, ?)")
            .arg(QLatin1String(kCatalog)),
        {catalogKey(tableName), params.salt, qlonglong(params.opsLimit), qlonglong(params.memLimit),
         verifier},
        QStringLiteral("Enregistrement de la table chiffrée %1 impossible").arg(tableName));
    // append() runs inside the same transaction, so the first record is committed with its table
    // or not at all. The key is handed over directly, which saves a second derivation through
    // unlock().
    if (!creation.fieldNames.isEmpty()) {
        EncryptedRecords records(connection, tableName);
        records.m_key = std::move(key);
        records.append(creation.fieldNames, creation.values);
    }
    transaction.commit();
}
