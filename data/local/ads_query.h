#pragma once

#include "data/common/dataset.h"
#include "data/common/query_params.h"
#include "data/common/sql_dialect.h"

#include <memory>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVector>

class TAdsConnection;

// An SQL text run on a TAdsConnection, used in the order close, prepare,
// set parameters, open (or execute). The text may hold several statements
// ended by ";", run in order; the last one gives the result.
class TAdsQuery : public TDataSet {
    Q_OBJECT
public:
    explicit TAdsQuery(TAdsConnection &connection, QObject *parent = nullptr);
    ~TAdsQuery() override;

    TAdsConnection &connection() const { return *m_connection; }

    void setSQL(const QString &text);
    const QString &sql() const { return m_sql; }

    // Parses the text for the connection's engine and prepares its
    // statements (connects on demand). Throws Error.
    void prepare();
    bool prepared() const { return m_isPrepared; }

    // Parameter names match without regard to case. Dates and date-times
    // are bound in the engine's stored form. Throws Error for an unknown name.
    void setParam(const QString &name, const QVariant &value);

    void open() override;
    void close() override;
    // Runs the statements; returns the rows the last one changed.
    int execSQL();
    // Runs `count` of the statements from the `first` (0-based) only, for a
    // text whose statements run at different moments; returns the rows the
    // last one changed. Throws Error, also when the text has fewer.
    int execStatements(int first, int count);
    int rowsAffected() const { return m_rowsAffected; }

    // Releases the prepared statements (the platform's AdsCloseSQLStatement).
    void AdsCloseSQLStatement();

private:
    void run(bool wantResult, int first = 0, int count = -1);
    void release();
    QSqlQuery &statement(int index);

    TAdsConnection *m_connection;
    QString m_sql;
    QVector<sqldialect::Statement> m_statements;
    std::vector<std::unique_ptr<QSqlQuery>> m_prepared;
    QueryParams m_params;
    int m_rowsAffected = 0;
    bool m_isPrepared = false;
};
