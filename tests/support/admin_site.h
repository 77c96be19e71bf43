#pragma once

#include "data/common/sql_dialect.h"
#include "data/config/client_config.h"
#include "tests/support/program_run.h"
#include "tests/support/site_fixture.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the suites of cfp-admin's own commands (test_admin_tool,
// test_check_command) start from: their site, the built cfp-admin with the
// secrets on its standard input, and the administrator's writes through it.
namespace admintest {

using Run = testsupport::ProgramRun;

// The built cfp-admin, `input` on its standard input.
Run adminWithBytes(const QStringList &arguments, const QByteArray &input);

// Secrets given one per line.
Run admin(const QStringList &arguments, const QStringList &stdinLines = {});

// The site these tests start from: both databases with their tables, the
// period 0713, and a pathology database with one closed request. The
// pathology database is a SQLite file whatever the site's engine, so that
// each row varies the department engine only and the driver's texts stay
// those the rows expect; a row may ask for the site's engine instead.
class AdminSite : public testsupport::SiteFixture {
public:
    explicit AdminSite(sqldialect::Engine engine,
                       sqldialect::Engine pathologyEngine = sqldialect::Engine::Sqlite);
};

// The department alias as client.ini resolves it: its SQLite file or its
// server database.
clientconfig::AliasTarget departementTarget();

// Written the way the administrator does it: by cfp-admin, not by the
// fixture's in-process writer.
void adminWriteDeployment(const QString &configIntegPassword, const QString &pathoDefault);
void adminWriteSettings(const QString &configIntegPassword, int pathologie, const QString &user,
                        const QString &pathoPassword, const QString &alias);

// Fails the test when the run's output shows one of `secrets`.
void checkNoSecret(const Run &run, const QStringList &secrets);

} // namespace admintest
