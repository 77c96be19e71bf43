#pragma once

#include <QString>

// The two passwords that no database holds, supplied at installation in
// clientconfig::deploymentFile(): INI group [deployment], keys
// ConfigIntegPassword and PathoDefaultPassword. Like libpq with .pgpass, a
// file that its group or others can read is refused.
struct DeploymentSettings {
    QString ConfigIntegPassword;
    QString PathoDefaultPassword;

    // Throws Error (missing, unreadable, too widely readable or incomplete
    // file); the message never holds a password.
    static DeploymentSettings read(const QString &file);
};

namespace deployment {
// Throws Error when the file's group or others may read or write it. A no-op
// where POSIX permissions do not apply.
void checkOwnerOnly(const QString &file);
// The same for another secret file, `what` naming it ("Le fichier ...").
void checkOwnerOnly(const QString &file, const QString &what);
} // namespace deployment
