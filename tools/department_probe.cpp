/*
 * Tests a department connection in two ways: whether it accepts the kinds of write a run makes,
 * and how PostgreSQL sessions are shared between clients. tryRunWrites() sends its statements
 * through exec() inside one transaction guard, and serverSessions() compares the backend pids of
 * two connections. Both leave through an Error when a statement is refused.
 */
#include "tools/department_probe.h"

#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/write_transaction.h"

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

// Puts `what` in front of the engine's message, so the caller learns which step was refused as
// well as why.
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
    // Never committed: the guard rolls everything back as it goes.
    const WriteTransaction probe(connection, QStringLiteral("d'essai sur la base du département"));
    // Must come first, as the update below selects from this table.
    exec(connection, kCreateProbeTable,
         QStringLiteral("La création d'une table temporaire est refusée"));
    exec(connection, kUpdateNothing, QStringLiteral("La mise à jour de SVendus est refusée"));
}

namespace {

qint64 backendPid(TAdsConnection &connection)
{
    TAdsQuery query(connection);
    query.setSQL(QStringLiteral("SELECT pg_backend_pid() AS pid"));
    query.open();
    query.first();
    const qint64 pid = query.value(QStringLiteral("pid")).toLongLong();
    query.close();
    return pid;
}

} // namespace

QString serverSessions(TAdsConnection &connection)
{
    // Connected first, so that engine() is asked of an open connection.
    connection.connect();
    if (connection.engine() != sqldialect::Engine::Postgresql)
        return QStringLiteral("moteur local");
    const qint64 first = backendPid(connection);
    TAdsConnection other;
    other.AliasName = connection.AliasName;
    // Declared after `other`, so the transaction ends before its connection is destroyed. While it
    // is open, a transaction pooler cannot lend that server session to another client.
    const WriteTransaction held(other, QStringLiteral("d'essai"), WriteTransaction::Kind::ReadOnly);
    // If the first statement ran on pid 4120 and this one does too, the session was handed over
    // between clients; a direct connection would show two different pids.
    if (backendPid(other) == first) {
        return QStringLiteral("un regroupeur de connexions en mode transaction (PgBouncer) : une "
                              "session du serveur sert tour à tour plusieurs clients, ce que "
                              "l'outil prend en charge");
    }
    return QStringLiteral("chaque connexion a sa session du serveur : connexion directe ou "
                          "regroupeur en mode session");
}

} // namespace departmentprobe
