#pragma once

#include "data/common/sql_dialect.h"

#include <optional>
#include <QString>
#include <QStringList>

// The client configuration: one INI file, "client.ini", in the tool's
// configuration folder. It resolves the database aliases and holds, per
// pathology server kind, the ODBC connection-string template. Read anew at
// each use, so an administrator's change applies at the next connect.
namespace clientconfig {

// $XDG_CONFIG_HOME/correctif-facturation-patho on Linux, the roaming
// AppData folder on Windows.
QString folder();
// Points folder() at `path` for the rest of the process (the administrator's
// --config-dir, the demo generator); an empty path restores the default.
void setFolder(const QString &path);
QString clientFile();
QString deploymentFile();

struct AliasTarget {
    // Sqlite or Postgresql: an alias never names an ODBC engine.
    sqldialect::Engine engine = sqldialect::Engine::Sqlite;
    // Sqlite: the database file (relative paths are from the configuration folder).
    QString path;
    int busyTimeoutMs = 5000;
    // Postgresql: a libpq service name, or host/port/database/user.
    QString service;
    QString host;
    int port = 0;
    QString database;
    QString user;
    // Postgresql: how long the connection, a lock and a statement may wait
    // (keys connect_timeout_s, lock_timeout_ms, statement_timeout_s).
    int connectTimeoutS = 15;
    int lockTimeoutMs = 30000;
    int statementTimeoutS = 3600;
    // The alias's section as the file spells it, for messages.
    QString section;
};

// Throws Error when the alias has no section or an unusable one.
AliasTarget resolveAlias(const QString &alias);

// The connection-string template of a pathology server kind ("sqlserver"
// or "oracle"); throws Error when the file has none.
QString pathologyTemplate(const QString &kind);

// How long a pathology server kind may keep the tool waiting: for the
// connection (login_timeout_s) and for each call of a query
// (query_timeout_s). Defaults when the section or a key is absent; throws
// Error for a value that is not a number in range.
struct PathologyWaits {
    int loginTimeoutS = 15;
    int queryTimeoutS = 300;
    QString section; // "pathology.<kind>" as the file spells it
};
PathologyWaits pathologyWaits(const QString &kind);

// The columns that name a sold item, when the administrator gives them
// (section [svendus], key=COLUMN[,COLUMN...]); empty when the file names
// none. Throws Error for an empty column name.
QStringList soldItemKeyColumns();
// The column of SVendus that holds an item's amount, as [svendus] names it
// (key amount_column); empty when the file names none. Throws Error for a
// value that is not a plain column name.
QString soldItemAmountColumn();

} // namespace clientconfig
