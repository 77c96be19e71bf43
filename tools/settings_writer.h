#pragma once

#include "data/config/deployment_settings.h"

#include <functional>
#include <QString>
#include <QVariantMap>

class TAdsConnection;

// What the administrator's command and the demo generator write: the
// deployment settings file and the encrypted integration settings record.
namespace settingswriter {

// Writes `file` with exactly the [deployment] group: staged owner-only in
// the same folder, read back with the tool's own reader, then renamed over
// the old file (a symbolic link there is replaced, not followed). On error
// the old file is unchanged. Throws Error.
void writeDeploymentFile(const QString &file, const DeploymentSettings &settings);

// The fields of the settings record that this tool reads.
struct PathologySettings {
    int Pathologie = 0;
    QString PathoUser;
    QString PathoPassword;
    QString PathoAlias;
};

// The Pathologie codes that configure a pathology connection: 1 (Oracle),
// 2, 3 and 8 (SQL Server).
bool isSupportedKind(int pathologie);

// Whether the department database of `connection` holds "Configinteg.adt".
bool settingsTableExists(TAdsConnection &connection);

// Whether "Configinteg.adt" is what an interrupted creation by an older
// version left: the table of sealed records, empty, out of the catalog.
bool settingsTableHalfMade(TAdsConnection &connection);
// That state, for people.
QString halfMadeDescription(const QString &alias);

enum class RecordWrite { Created, Replaced, Repaired };

// Writes the one record of the encrypted table "Configinteg.adt" on
// `connection` with the password `configIntegPassword`. A missing table is
// created with its record in one transaction; a half-made one is replaced
// so only when `allowRepair` says yes, else refused. An existing record
// keeps its other fields. Refuses a wrong password and a table holding
// several records. Throws Error.
RecordWrite writeSettingsRecord(TAdsConnection &connection, const QString &configIntegPassword,
                                const PathologySettings &settings,
                                const std::function<bool()> &allowRepair = {});

// The same write for any fields of the record (names of
// siteschema::configIntegFields()), without judging their values: what
// writeSettingsRecord does once it has accepted them, and what the test
// fixtures use to write a site's record as it may be. `interactiveCost`
// false: a cheap key derivation for a table created here. Throws Error.
RecordWrite writeRecordFields(TAdsConnection &connection, const QString &configIntegPassword,
                              const QVariantMap &fields, bool interactiveCost = true,
                              const std::function<bool()> &allowRepair = {});

} // namespace settingswriter
