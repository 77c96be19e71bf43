#pragma once

#include "data/common/dataset.h"

#include <memory>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVector>

class TAdsConnection;
namespace recordcipher {
class Key;
}

// What EncryptedRecords::create() does beside making the table.
struct EncryptedTableCreation {
    // The first record, when not empty (field names, then values).
    QStringList fieldNames;
    QVariantList values;
    // Drops first a table of that name, which must be empty and out of
    // the catalog: what an interrupted older creation left.
    bool replaceHalfMade = false;
};

// The sealed records of one encrypted table (listed in the catalog table
// AdsEncryption): each record is stored as one sealed JSON list of
// (field, value) pairs, bound to its table and record number, so that a
// record moved to another row or table no longer opens.
class EncryptedRecords {
public:
    EncryptedRecords(TAdsConnection &connection, QString tableName);
    ~EncryptedRecords();
    EncryptedRecords(const EncryptedRecords &) = delete;
    EncryptedRecords &operator=(const EncryptedRecords &) = delete;

    // Whether the table is in the catalog. Throws Error.
    static bool isListed(TAdsConnection &connection, const QString &tableName);
    // Creates the table, its catalog row (and the catalog when missing) and
    // the first record in one transaction, the key derived before it
    // starts: an interruption leaves nothing or the whole. Throws Error.
    static void create(TAdsConnection &connection, const QString &tableName,
                       const QString &password, bool interactiveCost,
                       const EncryptedTableCreation &creation = {});

    // Reads the sealed records; returns how many there are. Throws Error.
    int read();
    // Checks the password against the catalog and keeps its key. Throws
    // Error when it is wrong.
    void unlock(const QString &password);
    bool unlocked() const { return m_key != nullptr; }

    struct Plain {
        QStringList names;
        QVector<TDataSet::Row> rows;
    };
    // Every record opened; a record that does not open throws Error.
    Plain decryptAll() const;
    // Seals and stores one more record. Throws Error (also when locked).
    void append(const QStringList &fieldNames, const QVariantList &values);

private:
    TAdsConnection &m_connection;
    QString m_tableName;
    std::unique_ptr<recordcipher::Key> m_key;
    QVector<QVariant> m_recordIds;
    QVector<QByteArray> m_sealed;
};
