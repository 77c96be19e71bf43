#pragma once

#include "data/dataset.h"

#include <QMap>
#include <QString>
#include <QVariant>

class TSDDatabase;

// A query on the pathology connection, named by DatabaseName (matched
// without regard to case). Opening reads every row, so the count is known
// before the walk.
class TSDQuery : public TDataSet {
    Q_OBJECT
public:
    explicit TSDQuery(QObject *parent = nullptr);
    ~TSDQuery() override;

    QString DatabaseName;

    void setSQL(const QString &text);
    const QString &sql() const { return m_sql; }

    void prepare();                                          // throws Error
    void setParam(const QString &name, const QVariant &value); // case-insensitive
    void open() override;                                    // throws Error; connects on demand
    void close() override;

private:
    TSDDatabase *database() const; // throws Error when no database has the name

    QString m_sql;
    bool m_prepared = false;
    QMap<QString, QVariant> m_params;
};
