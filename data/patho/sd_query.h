#pragma once

#include "data/common/dataset.h"
#include "data/common/query_params.h"
#include "data/common/sql_dialect.h"

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVector>

class TSDDatabase;

// A query on the pathology connection, named by DatabaseName (matched
// without regard to case). Opening connects the database when needed,
// runs the statement and reads every row, so the count is known before the
// walk; closing the last open query closes the connection unless the
// database keeps it.
class TSDQuery : public TDataSet {
    Q_OBJECT
public:
    explicit TSDQuery(QObject *parent = nullptr);
    ~TSDQuery() override;

    QString DatabaseName;

    void setSQL(const QString &text);
    const QString &sql() const { return m_sql; }

    // Reads the parameter names; the server compiles the statement when it opens.
    void prepare();                                            // throws Error
    void setParam(const QString &name, const QVariant &value); // case-insensitive
    void open() override;                                      // throws Error; connects on demand
    void close() override;

private:
    TSDDatabase *database() const; // throws Error when no database has the name
    void attach(TSDDatabase *database);
    void databaseClosing();
    void run(TSDDatabase &database);

    QString m_sql;
    bool m_prepared = false;
    QVector<sqldialect::Statement> m_statements;
    QueryParams m_params;
    QPointer<TSDDatabase> m_database; // the one this query counts as open on
    QMetaObject::Connection m_closing;
    bool m_counted = false;
};
