#include "data/local/ads_table.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/config/record_cipher.h"
#include "data/local/ads_connection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSqlError>
#include <utility>

namespace {
// Catalog of encrypted tables: one row per table, name in lower case.
constexpr auto kCatalog = "AdsEncryption";

bool isIdentifier(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return pattern.match(name).hasMatch();
}

QString identifier(const QString &name)
{
    QString trimmed = name.trimmed();
    if (!isIdentifier(trimmed))
        throw Error(QStringLiteral("Nom de champ invalide : \"%1\"").arg(name));
    return trimmed;
}

QString catalogKey(const QString &tableName)
{
    return TAdsTable::sqlName(tableName).toLower();
}

QByteArray recordAd(const QString &tableName, qlonglong recNo)
{
    return (catalogKey(tableName) + QLatin1Char(':') + QString::number(recNo)).toUtf8();
}

QByteArray verifierAd(const QString &tableName)
{
    return (QStringLiteral("verifier:") + catalogKey(tableName)).toUtf8();
}

constexpr auto kVerifierText = "correctif-facturation-patho";

void execOrThrow(QSqlQuery &query, const QString &context)
{
    if (!query.exec())
        throw Error(TAdsConnection::describe(context, query.lastError()));
}

bool hasCatalog(QSqlDatabase db)
{
    const QStringList tables = db.tables(QSql::Tables);
    for (const QString &table : tables) {
        if (table.compare(QLatin1String(kCatalog), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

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

TAdsTable::TAdsTable(TAdsConnection &connection, QObject *parent)
    : TDataSet(parent), m_connection(&connection)
{
    connection.attach(this);
    QObject::connect(&connection, &TAdsConnection::aboutToDisconnect, this, [this] {
        rollbackBatch();
        m_insert.reset();
        m_chunkInsert.reset();
        m_insertFields.clear();
    });
}

TAdsTable::~TAdsTable()
{
    m_connection->detach(this);
    rollbackBatch();
}

QString TAdsTable::sqlName(const QString &tableName)
{
    QString name = tableName.trimmed();
    if (name.endsWith(QLatin1String(".adt"), Qt::CaseInsensitive))
        name.chop(4);
    if (name.startsWith(QLatin1Char('#'))) {
        if (!isIdentifier(name.mid(1)))
            throw Error(QStringLiteral("Nom de table invalide : \"%1\"").arg(tableName));
        return QLatin1Char('"') + name + QLatin1Char('"');
    }
    if (!isIdentifier(name))
        throw Error(QStringLiteral("Nom de table invalide : \"%1\"").arg(tableName));
    return name;
}

void TAdsTable::open()
{
    close();
    QSqlDatabase db = m_connection->database();
    m_encrypted = false;
    if (!TableName.startsWith(QLatin1Char('#')) && hasCatalog(db)) {
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE TableName = ?")
                          .arg(QLatin1String(kCatalog)));
        query.addBindValue(catalogKey(TableName));
        execOrThrow(query, QStringLiteral("Lecture du catalogue des tables chiffrées impossible"));
        m_encrypted = query.next() && query.value(0).toInt() > 0;
    }
    if (m_encrypted)
        readEncrypted();
    else
        readPlain();
    runAfterOpen();
}

void TAdsTable::readPlain()
{
    QString sql = QStringLiteral("SELECT * FROM %1").arg(sqlName(TableName));
    if (!IndexFieldNames.trimmed().isEmpty()) {
        QStringList order;
        const QStringList fields = IndexFieldNames.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (const QString &field : fields)
            order << identifier(field);
        sql += QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", "));
    }
    QSqlQuery query(m_connection->database());
    query.setForwardOnly(true);
    if (!query.exec(sql)) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Ouverture de la table %1 impossible").arg(TableName),
            query.lastError()));
    }
    TAdsConnection::Fetched fetched = TAdsConnection::fetchAll(
        query, QStringLiteral("Lecture de la table %1 impossible").arg(TableName));
    setResult(std::move(fetched.names), std::move(fetched.rows));
}

void TAdsTable::readEncrypted()
{
    QSqlQuery query(m_connection->database());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT RecNo, Sealed FROM %1 ORDER BY RecNo")
                        .arg(sqlName(TableName)))) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Ouverture de la table %1 impossible").arg(TableName),
            query.lastError()));
    }
    m_recordIds.clear();
    m_sealed.clear();
    while (query.next()) {
        m_recordIds.append(query.value(0));
        m_sealed.append(query.value(1).toByteArray());
    }
    m_key.reset();
    // Until the password is given, the records have no readable field.
    setResult({}, QVector<Row>(m_recordIds.size()));
}

void TAdsTable::AdsEnableEncryption(const QString &password)
{
    if (!active())
        throw Error(QStringLiteral("La table %1 n'est pas ouverte").arg(TableName));
    if (!m_encrypted)
        return;
    QSqlQuery meta(m_connection->database());
    meta.prepare(QStringLiteral("SELECT Salt, OpsLimit, MemLimit, Verifier FROM %1 WHERE "
                                "TableName = ?")
                     .arg(QLatin1String(kCatalog)));
    meta.addBindValue(catalogKey(TableName));
    execOrThrow(meta, QStringLiteral("Lecture du catalogue des tables chiffrées impossible"));
    if (!meta.next())
        throw Error(QStringLiteral("La table %1 n'est plus au catalogue des tables chiffrées")
                        .arg(TableName));
    recordcipher::KdfParams params;
    params.salt = meta.value(0).toByteArray();
    params.opsLimit = meta.value(1).toULongLong();
    params.memLimit = meta.value(2).toULongLong();
    const QByteArray verifier = meta.value(3).toByteArray();

    auto key = std::make_unique<recordcipher::Key>(password, params);
    try {
        key->open(verifier, verifierAd(TableName));
    } catch (const Error &) {
        throw Error(QStringLiteral("Mot de passe de chiffrement incorrect pour la table %1")
                        .arg(TableName));
    }
    m_key = std::move(key);
    decryptAll();
}

void TAdsTable::decryptAll()
{
    QStringList names;
    QVector<QVector<QPair<QString, QVariant>>> records;
    for (int i = 0; i < m_sealed.size(); ++i) {
        QByteArray plain;
        try {
            plain = m_key->open(m_sealed[i], recordAd(TableName, m_recordIds[i].toLongLong()));
        } catch (const Error &) {
            throw Error(QStringLiteral("L'enregistrement %1 de la table %2 est illisible : il a "
                                       "été altéré ou chiffré avec un autre mot de passe")
                            .arg(m_recordIds[i].toString(), TableName));
        }
        const QJsonArray pairs = QJsonDocument::fromJson(plain).array();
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
    QVector<Row> decrypted;
    for (const auto &fields : std::as_const(records)) {
        Row row(names.size());
        for (const auto &[name, value] : fields) {
            for (int c = 0; c < names.size(); ++c) {
                if (names[c].compare(name, Qt::CaseInsensitive) == 0)
                    row[c] = value;
            }
        }
        decrypted.append(std::move(row));
    }
    const int current = recNo();
    setResult(std::move(names), std::move(decrypted));
    moveTo(current);
    Q_EMIT dataChanged();
}

void TAdsTable::close()
{
    if (m_inBatch)
        commitAppends();
    m_insert.reset();
    m_chunkInsert.reset();
    m_insertFields.clear();
    m_key.reset();
    m_recordIds.clear();
    m_sealed.clear();
    if (!active())
        return;
    clearResult();
    Q_EMIT afterClose();
}

bool TAdsTable::locate(const QString &fieldName, const QVariant &value)
{
    if (!active() || fieldIndex(fieldName) < 0)
        return false;
    const QString wanted = dates::toSqlValue(value).toString();
    for (int row = 0; row < recordCount(); ++row) {
        const QVariant v = valueAt(row, fieldName);
        if (!v.isNull() && dates::toSqlValue(v).toString() == wanted) {
            moveTo(row);
            return true;
        }
    }
    return false;
}

void TAdsTable::appendRecord(const QStringList &fieldNames, const QVariantList &values)
{
    if (!active())
        throw Error(QStringLiteral("La table %1 n'est pas ouverte").arg(TableName));
    if (ReadOnly)
        throw Error(QStringLiteral("La table %1 est en lecture seule").arg(TableName));
    if (fieldNames.size() != values.size())
        throw Error(QStringLiteral("Ajout dans %1 : nombre de valeurs incorrect").arg(TableName));
    QSqlDatabase db = m_connection->database();

    if (m_encrypted) {
        if (!m_key) {
            throw Error(QStringLiteral("La table %1 est chiffrée : son mot de passe n'a pas été "
                                       "donné")
                            .arg(TableName));
        }
        QJsonArray pairs;
        for (int i = 0; i < fieldNames.size(); ++i)
            pairs.append(QJsonArray{identifier(fieldNames[i]), toJson(values[i])});
        QSqlQuery next(db);
        if (!next.exec(QStringLiteral("SELECT COALESCE(MAX(RecNo), 0) + 1 FROM %1")
                           .arg(sqlName(TableName))) ||
            !next.next()) {
            throw Error(TAdsConnection::describe(
                QStringLiteral("Ajout dans la table %1 impossible").arg(TableName),
                next.lastError()));
        }
        const qlonglong recNo = next.value(0).toLongLong();
        const QByteArray sealed = m_key->seal(QJsonDocument(pairs).toJson(QJsonDocument::Compact),
                                              recordAd(TableName, recNo));
        QSqlQuery insert(db);
        insert.prepare(
            QStringLiteral("INSERT INTO %1 (RecNo, Sealed) VALUES (?, ?)").arg(sqlName(TableName)));
        insert.addBindValue(recNo);
        insert.addBindValue(sealed);
        execOrThrow(insert, QStringLiteral("Ajout dans la table %1 impossible").arg(TableName));
        m_recordIds.append(recNo);
        m_sealed.append(sealed);
        decryptAll();
        return;
    }

    try {
        appendPlain(fieldNames, values);
    } catch (const Error &) {
        // A batch is all or nothing.
        rollbackBatch();
        throw;
    }
}

void TAdsTable::appendPlain(const QStringList &fieldNames, const QVariantList &values)
{
    if (m_insertFields != fieldNames) {
        flushPending();
        m_insert.reset();
        m_chunkInsert.reset();
        for (const QString &field : fieldNames)
            identifier(field);
        m_insertFields = fieldNames;
    }
    if (m_inBatch) {
        for (const QVariant &value : values)
            m_pending.append(dates::toSqlValue(value));
        if (++m_pendingRows == kChunkRows)
            flushPending();
        return;
    }
    if (!m_insert)
        m_insert = prepareInsert(1);
    for (int i = 0; i < values.size(); ++i)
        m_insert->bindValue(i, dates::toSqlValue(values[i]));
    if (!m_insert->exec()) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Ajout dans la table %1 impossible").arg(TableName),
            m_insert->lastError()));
    }
}

std::unique_ptr<QSqlQuery> TAdsTable::prepareInsert(int rowCount)
{
    QStringList columns;
    QStringList marks;
    for (const QString &field : std::as_const(m_insertFields)) {
        columns << identifier(field);
        marks << QStringLiteral("?");
    }
    const QString group = QLatin1Char('(') + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    QStringList groups;
    groups.reserve(rowCount);
    for (int i = 0; i < rowCount; ++i)
        groups << group;
    auto insert = std::make_unique<QSqlQuery>(m_connection->database());
    if (!insert->prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES %3")
                             .arg(sqlName(TableName), columns.join(QStringLiteral(", ")),
                                  groups.join(QStringLiteral(", "))))) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Ajout dans la table %1 impossible").arg(TableName),
            insert->lastError()));
    }
    return insert;
}

void TAdsTable::flushPending()
{
    if (m_pendingRows == 0)
        return;
    const int rowCount = m_pendingRows;
    const QVector<QVariant> pending = std::exchange(m_pending, {});
    m_pendingRows = 0;
    std::unique_ptr<QSqlQuery> oneOff;
    QSqlQuery *insert = nullptr;
    if (rowCount == kChunkRows) {
        if (!m_chunkInsert)
            m_chunkInsert = prepareInsert(kChunkRows);
        insert = m_chunkInsert.get();
    } else {
        oneOff = prepareInsert(rowCount);
        insert = oneOff.get();
    }
    for (int i = 0; i < pending.size(); ++i)
        insert->bindValue(i, pending[i]);
    if (!insert->exec()) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Ajout dans la table %1 impossible").arg(TableName),
            insert->lastError()));
    }
}

void TAdsTable::beginAppendBatch()
{
    if (m_inBatch)
        return;
    QSqlDatabase db = m_connection->database();
    if (!db.transaction()) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Début de transaction impossible sur %1").arg(TableName),
            db.lastError()));
    }
    m_inBatch = true;
}

void TAdsTable::commitAppends()
{
    if (!m_inBatch)
        return;
    try {
        flushPending();
    } catch (const Error &) {
        rollbackBatch();
        throw;
    }
    m_inBatch = false;
    QSqlDatabase db = m_connection->database();
    if (!db.commit()) {
        const QString message = TAdsConnection::describe(
            QStringLiteral("Validation des ajouts dans %1 impossible").arg(TableName),
            db.lastError());
        db.rollback();
        throw Error(message);
    }
}

void TAdsTable::rollbackBatch() noexcept
{
    if (!m_inBatch)
        return;
    m_inBatch = false;
    m_pending.clear();
    m_pendingRows = 0;
    m_insert.reset();
    m_chunkInsert.reset();
    QSqlDatabase db = m_connection->currentDatabase();
    if (db.isOpen())
        db.rollback();
}

void TAdsTable::createEncrypted(TAdsConnection &connection, const QString &tableName,
                                const QString &password, bool interactiveCost)
{
    QSqlDatabase db = connection.database();
    const bool postgres = connection.engine() == sqldialect::Engine::Postgresql;
    const QString blob = postgres ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    QSqlQuery query(db);
    if (!hasCatalog(db)) {
        if (!query.exec(QStringLiteral("CREATE TABLE %1 (TableName VARCHAR(128) PRIMARY KEY, "
                                       "Salt %2 NOT NULL, OpsLimit BIGINT NOT NULL, MemLimit "
                                       "BIGINT NOT NULL, Verifier %2 NOT NULL)")
                            .arg(QLatin1String(kCatalog), blob))) {
            throw Error(TAdsConnection::describe(
                QStringLiteral("Création du catalogue des tables chiffrées impossible"),
                query.lastError()));
        }
    }
    if (!query.exec(QStringLiteral("CREATE TABLE %1 (RecNo BIGINT PRIMARY KEY, Sealed %2 NOT "
                                   "NULL)")
                        .arg(sqlName(tableName), blob))) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Création de la table %1 impossible").arg(tableName),
            query.lastError()));
    }
    const recordcipher::KdfParams params = recordcipher::newParams(interactiveCost);
    const recordcipher::Key key(password, params);
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO %1 (TableName, Salt, OpsLimit, MemLimit, Verifier) "
                                  "VALUES (?, ?, ?, ?, ?)")
                       .arg(QLatin1String(kCatalog)));
    insert.addBindValue(catalogKey(tableName));
    insert.addBindValue(params.salt);
    insert.addBindValue(qlonglong(params.opsLimit));
    insert.addBindValue(qlonglong(params.memLimit));
    insert.addBindValue(key.seal(QByteArray(kVerifierText), verifierAd(tableName)));
    execOrThrow(insert,
                QStringLiteral("Enregistrement de la table chiffrée %1 impossible").arg(tableName));
}
