#pragma once

#include "data/common/dataset.h"

#include <memory>
#include <optional>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class TAdsConnection;
namespace recordcipher {
class Key;
}

// A table of a TAdsConnection opened by name ("Periodes.adt" is the table
// Periodes, "#PathoClose" a temporary table of the connection), ordered by
// IndexFieldNames, read in full when it opens.
//
// An encrypted table (listed in the catalog table AdsEncryption) stores each
// record sealed; its fields read empty until AdsEnableEncryption is given
// the right password.
class TAdsTable : public TDataSet {
    Q_OBJECT
public:
    explicit TAdsTable(TAdsConnection &connection, QObject *parent = nullptr);
    ~TAdsTable() override;

    TAdsConnection &connection() const { return *m_connection; }

    QString TableName;
    QString IndexFieldNames;
    bool ReadOnly = false;

    // Throws Error (missing table, engine error, calculated-field error).
    void open() override;
    void close() override;

    // First row whose field equals the value exactly (case-sensitive text).
    bool locate(const QString &fieldName, const QVariant &value);

    // Appends a row at the end, values in the order of the fields given
    // (for an encrypted table, the record's plaintext fields). Throws Error.
    void appendRecord(const QStringList &fieldNames, const QVariantList &values);
    // Groups appends in one transaction, sent to the engine several rows per
    // statement, until the table closes or commitAppends() runs: for
    // connection-private tables, whose rows no one else can see before the
    // commit anyway. An append error may then surface at a later append or
    // at the commit; the batch is rolled back.
    void beginAppendBatch();
    void commitAppends();

    bool isEncrypted() const { return m_encrypted; }
    // Gives the open table its password; its records then read decrypted.
    // Throws Error when the password is wrong.
    void AdsEnableEncryption(const QString &password);

    // Creates an encrypted table (fixtures and the administrator's command).
    static void createEncrypted(TAdsConnection &connection, const QString &tableName,
                                const QString &password, bool interactiveCost = true);

    // The name of the table for the engine: "Periodes.adt" → Periodes,
    // "#PathoClose" → "#PathoClose" (quoted). Throws Error for a name that
    // is not a plain identifier.
    static QString sqlName(const QString &tableName);

private:
    void readPlain();
    void readEncrypted();
    void decryptAll();
    void rollbackBatch() noexcept;
    void appendPlain(const QStringList &fieldNames, const QVariantList &values);
    std::unique_ptr<QSqlQuery> prepareInsert(int rowCount);
    void flushPending();

    // Batched appends go to the engine this many rows per statement.
    static constexpr int kChunkRows = 256;

    TAdsConnection *m_connection;
    bool m_encrypted = false;
    std::unique_ptr<recordcipher::Key> m_key;
    QVector<QVariant> m_recordIds;
    QVector<QByteArray> m_sealed;
    std::unique_ptr<QSqlQuery> m_insert;
    std::unique_ptr<QSqlQuery> m_chunkInsert;
    QStringList m_insertFields;
    QVector<QVariant> m_pending;
    int m_pendingRows = 0;
    bool m_inBatch = false;
};
