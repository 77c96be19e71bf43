#pragma once

#include "data/common/dataset.h"
#include "data/local/append_batch.h"

#include <memory>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

class TAdsConnection;
class EncryptedRecords;

// A table of a TAdsConnection opened by name ("Periodes.adt" is the table
// Periodes, "#PathoClose" a temporary table of the connection), ordered by
// IndexFieldNames, read in full when it opens.
//
// An encrypted table (see EncryptedRecords) stores each record sealed; its
// fields read empty until AdsEnableEncryption is given the right password.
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
    // Rolls back an append batch that was not committed.
    void close() override;

    // First row whose field equals the value exactly (case-sensitive text).
    bool locate(const QString &fieldName, const QVariant &value);

    // Appends a row at the end, values in the order of the fields given
    // (for an encrypted table, the record's plaintext fields). Throws Error.
    // Several appends to a plain table go faster inside an AppendBatch.
    void appendRecord(const QStringList &fieldNames, const QVariantList &values);

    bool isEncrypted() const { return m_encrypted != nullptr; }
    // Gives the open table its password; its records then read decrypted.
    // Throws Error when the password is wrong.
    void AdsEnableEncryption(const QString &password);

    // Creates an encrypted table (fixtures and the administrator's command).
    static void createEncrypted(TAdsConnection &connection, const QString &tableName,
                                const QString &password, bool interactiveCost = true);

private:
    friend class AppendBatch;

    void readPlain();
    void showDecrypted();

    TAdsConnection *m_connection;
    std::unique_ptr<EncryptedRecords> m_encrypted;
    TableAppender m_appender;
};
