#pragma once

#include <QString>

// The embedded demo used by ./run: a folder with its own configuration
// (config/correctif-facturation-patho/, for XDG_CONFIG_HOME=DIR/config) and
// its databases (data/): general and department databases on the local
// engine, with the encrypted settings record, and a pathology database that
// the SQLite ODBC driver serves as the SQL Server kind. The data come from a
// fixed seed; the demo's passwords are drawn at random when it is created.
namespace demo {

enum class Mode {
    Ensure, // create when missing, otherwise leave as it is
    Reset,  // create anew, replacing an existing demo
};

struct Summary {
    QString folder;
    bool created = false;
    int periods = 0;
    int soldItems = 0;
    int unbilledItems = 0;
    int requests = 0;
};

// Refuses a folder that holds anything but a demo. Throws Error.
Summary prepare(const QString &folder, Mode mode);

// Inside the demo folder.
QString configHome(const QString &folder);          // for XDG_CONFIG_HOME
QString configFolder(const QString &folder);        // holds client.ini, deployment.ini
QString generalDatabase(const QString &folder);     // alias "Data"
QString departementDatabase(const QString &folder); // alias "BM"
QString pathologyDatabase(const QString &folder);   // PathoAlias of the settings record

} // namespace demo
