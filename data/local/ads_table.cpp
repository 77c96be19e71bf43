/*
 * Loads one table in full into the dataset's memory and routes appended rows back to the engine.
 * Opening drops any previous state, then either counts the sealed records of a listed encrypted
 * table or selects a plain table's rows. Plain appends go through m_appender, which holds the
 * prepared statements and the open batch, while encrypted ones go through m_encrypted, which
 * exists only while such a table is open. Closing, destruction and the end of the connection each
 * roll back an uncommitted batch.
 */
#include "data/local/ads_table.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/encrypted_records.h"
#include "data/local/sql_names.h"

#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <utility>

TAdsTable::TAdsTable(TAdsConnection &connection, QObject *parent)
    : TDataSet(parent), m_connection(&connection), m_appender(connection)
{
    connection.attach(this);
    // Direct: the statements go on the thread that ends the connection,
    // theirs, before it ends.
    QObject::connect(
        &connection, &TAdsConnection::aboutToDisconnect, this,
        [this] {
            // The rollback comes first: release() drops the pending rows but leaves the
            // transaction open and the batch marked as running.
            m_appender.rollbackBatch();
            m_appender.release();
        },
        Qt::DirectConnection);
}

TAdsTable::~TAdsTable()
{
    m_connection->detach(this);
    m_appender.rollbackBatch();
}

void TAdsTable::open()
{
    close();
    m_encrypted.reset();
    m_appender.setTable(TableName);
    // A name starting with "#" is a temporary table and is read as plain without consulting the
    // encrypted list.
    if (!TableName.startsWith(QLatin1Char('#')) &&
        EncryptedRecords::isListed(*m_connection, TableName)) {
        auto records = std::make_unique<EncryptedRecords>(*m_connection, TableName);
        const int count = records->read();
        // Stored only once read() has succeeded, so a failed open does not leave the table
        // reporting itself as encrypted.
        m_encrypted = std::move(records);
        // Until the password is given, the records have no readable field.
        setResult({}, QVector<Row>(count));
    } else {
        readPlain();
    }
    runAfterOpen();
}

void TAdsTable::readPlain()
{
    QString sql = QStringLiteral("SELECT * FROM %1").arg(sqlnames::table(TableName));
    // "Nom;Date" becomes ORDER BY on those two fields in that order, and empty parts such as in
    // "Nom;;Date" are skipped. With no index fields the statement has no ORDER BY, so the row
    // order is the engine's choice.
    if (!IndexFieldNames.trimmed().isEmpty()) {
        QStringList order;
        const QStringList fields = IndexFieldNames.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (const QString &field : fields)
            order << sqlnames::field(field);
        sql += QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", "));
    }
    if (m_connection->waitsAsynchronously()) {
        // libpq's path: the alias's settings go with the statement.
        sqldialect::Statement statement;
        statement.text = sql;
        TAdsConnection::Fetched fetched;
        try {
            m_connection->execWaiting(statement, {}, &fetched);
        } catch (const Error &error) {
            throw Error(QStringLiteral("Ouverture de la table %1 impossible : ").arg(TableName) +
                        error.message());
        }
        setResult(std::move(fetched.names), std::move(fetched.rows));
        return;
    }
    QSqlQuery query(m_connection->database());
    // Must be set before exec(); the rows are read once from first to last, so Qt need not cache
    // them.
    query.setForwardOnly(true);
    QElapsedTimer started;
    started.start();
    if (!query.exec(sql)) {
        throw Error(m_connection->describe(
            QStringLiteral("Ouverture de la table %1 impossible").arg(TableName), query.lastError(),
            started));
    }
    TAdsConnection::Fetched fetched = TAdsConnection::fetchAll(
        query, QStringLiteral("Lecture de la table %1 impossible").arg(TableName));
    setResult(std::move(fetched.names), std::move(fetched.rows));
}

void TAdsTable::AdsEnableEncryption(const QString &password)
{
    if (!active())
        throw Error(QStringLiteral("La table %1 n'est pas ouverte").arg(TableName));
    if (!m_encrypted)
        return;
    m_encrypted->unlock(password);
    showDecrypted();
}

void TAdsTable::showDecrypted()
{
    // Decryption runs before the shown result is touched, so if it throws, the current rows and
    // position stay as they were. The position is saved because the whole result is then replaced.
    EncryptedRecords::Plain plain = m_encrypted->decryptAll();
    const int current = recNo();
    setResult(std::move(plain.names), std::move(plain.rows));
    moveTo(current);
    Q_EMIT dataChanged();
}

void TAdsTable::close()
{
    // Done even when the table is not active, since a batch can be started on a table that is not
    // open.
    m_appender.rollbackBatch();
    m_appender.release();
    m_encrypted.reset();
    if (!active())
        return;
    clearResult();
    Q_EMIT afterClose();
}

bool TAdsTable::locate(const QString &fieldName, const QVariant &value)
{
    if (!active() || fieldIndex(fieldName) < 0)
        return false;
    // Both sides are compared as text in their stored SQL form, so a date matches whether given as
    // a date or as its stored text. NULL fields are skipped and so never match, even an empty
    // text.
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
    // An encrypted append bypasses m_appender, then decrypts every record again, so the new one
    // shows at once.
    if (m_encrypted) {
        m_encrypted->append(fieldNames, values);
        showDecrypted();
        return;
    }
    // A plain append only writes to the engine; the rows in memory and recordCount() do not change
    // until the table is opened again.
    m_appender.append(fieldNames, values);
}

void TAdsTable::createEncrypted(TAdsConnection &connection, const QString &tableName,
                                const QString &password, bool interactiveCost)
{
    EncryptedRecords::create(connection, tableName, password, interactiveCost);
}
