#include "tools/department_probe.h"

#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"

#include <QSqlDatabase>
#include <QSqlError>

namespace departmentprobe {

namespace {

// The run's temporary table, under a name of its own.
constexpr auto kCreateProbeTable = R"(Create Table "#CfpVerification" ( AccessNumber Char( 10 ));)";

// The run's update, which the empty table keeps from matching any row; an
// engine that refuses writes refuses it all the same.
constexpr auto kUpdateNothing = R"(Update SVendus
Set DateFacturation = DateFacturation
Where Requisition in (Select AccessNumber FROM #CfpVerification)
AND DateFacturation IS NULL)";

void exec(TAdsConnection &connection, const char *sql, const QString &what)
{
    try {
        TAdsQuery query(connection);
        query.setSQL(QString::fromUtf8(sql));
        query.prepare();
        query.execSQL();
        query.AdsCloseSQLStatement();
    } catch (const Error &error) {
        throw Error(what + QStringLiteral(" : ") + error.message());
    }
}

} // namespace

void tryRunWrites(TAdsConnection &connection)
{
    QSqlDatabase db = connection.database();
    if (!db.transaction()) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Début de transaction impossible sur la base du département"),
            db.lastError()));
    }
    try {
        exec(connection, kCreateProbeTable,
             QStringLiteral("La création d'une table temporaire est refusée"));
        exec(connection, kUpdateNothing, QStringLiteral("La mise à jour de SVendus est refusée"));
    } catch (const Error &) {
        db.rollback();
        throw;
    }
    if (!db.rollback()) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Annulation de la transaction d'essai impossible"), db.lastError()));
    }
}

} // namespace departmentprobe
