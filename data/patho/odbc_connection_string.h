#pragma once

#include <QString>
#include <QStringList>

// The pathology connection string: a template from the client configuration
// whose placeholders ${server}, ${database}, ${remote}, ${user} and
// ${password} receive quoted values, so that no value can add or change an
// attribute.
namespace odbcconnection {

struct Values {
    QString server;
    QString database;
    QString remote; // the whole RemoteDatabase
    QString user;
    QString password;
};

// SQL Server receives "server:database"; the server ("host", "host\instance"
// or "host,port") holds no ':', so the split is at the first one. Without
// ':' the whole designation is the server and the database is empty.
Values sqlServerValues(const QString &remoteDatabase, const QString &user, const QString &password);
// Oracle receives a net service name: ${remote} (and ${server}) is all of it.
Values oracleValues(const QString &remoteDatabase, const QString &user, const QString &password);

// An attribute value as ODBC reads it: plain when it holds none of ";{}="
// and no surrounding blank (the SQLite driver takes braces literally), else
// in braces with '}' doubled.
QString quoted(const QString &value);

// Fills the template. A placeholder must be the whole value of its
// attribute ("UID=${user}"). Throws Error, naming attributes but never a
// value, when a placeholder is unknown or not a whole value, when the
// template names no driver or server, or when a value holds something that
// cannot travel safely whatever the driver: a NUL or a ';' (a driver that
// ignores braces would end the attribute there).
QString build(const QString &templateText, const Values &values);

// For a template as the administrator wrote it: it must name its driver
// (Driver= or DSN=) and take the pathology designation (${server},
// ${database} or ${remote}). An INI value left without quotes is cut at its
// first ';' and loses what follows. Throws Error saying what is missing.
void checkTemplate(const QString &templateText);

// What to strip from driver messages: the password as given and as quoted.
QStringList secretsOf(const Values &values);

} // namespace odbcconnection
