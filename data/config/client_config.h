#pragma once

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
    enum class Engine { Sqlite, Postgresql };
    Engine engine = Engine::Sqlite;
    // Sqlite: the database file (relative paths are from the configuration folder).
    QString path;
    int busyTimeoutMs = 5000;
    // Postgresql: a libpq service name, or host/port/database/user.
    QString service;
    QString host;
    int port = 0;
    QString database;
    QString user;
};

// Throws Error when the alias has no section or an unusable one.
AliasTarget resolveAlias(const QString &alias);

// The connection-string template of a pathology server kind ("sqlserver"
// or "oracle"); throws Error when the file has none.
QString pathologyTemplate(const QString &kind);

// The columns that name a sold item, when the administrator gives them
// (section [svendus], key=COLUMN[,COLUMN...]); empty when the file names
// none. Throws Error for an empty column name.
QStringList soldItemKeyColumns();
// The column of SVendus that holds an item's amount, as [svendus] names it
// (key amount_column); empty when the file names none. Throws Error for a
// value that is not a plain column name.
QString soldItemAmountColumn();

} // namespace clientconfig
