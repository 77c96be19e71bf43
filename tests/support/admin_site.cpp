/*
 * Sets up a site filled with tables and rows and runs cfp-admin for the suites. Both write helpers
 * go through admin, which turns its lines into the bytes adminWithBytes hands to the process, and
 * they fail the test when the exit code is not 0.
 */
#include "tests/support/admin_site.h"

#include <QTest>

namespace admintest {

Run adminWithBytes(const QStringList &arguments, const QByteArray &input)
{
    return testsupport::runAdmin(arguments, {}, input);
}

Run admin(const QStringList &arguments, const QStringList &stdinLines)
{
    QByteArray input;
    // A newline follows each line, the last included, so an empty secret keeps its place: "" and
    // "x" are sent as "\nx\n".
    for (const QString &line : stdinLines)
        input += (line + QLatin1Char('\n')).toUtf8();
    return adminWithBytes(arguments, input);
}

AdminSite::AdminSite(sqldialect::Engine engine, sqldialect::Engine pathologyEngine)
    : SiteFixture(engine)
{
    createGeneralTables();
    addPeriods({QStringLiteral("0713|2008-03-02|2008-03-31")});
    createDepartementTables();
    addPathology(pathologyEngine)
        .addRequests({QStringLiteral("S07-000001|1|14|2008-03-10 10:00:00.000")});
}

clientconfig::AliasTarget departementTarget()
{
    return clientconfig::resolveAlias(QStringLiteral("BM"));
}

void adminWriteDeployment(const QString &configIntegPassword, const QString &pathoDefault)
{
    const Run run =
        admin({QStringLiteral("write-deployment")}, {configIntegPassword, pathoDefault});
    // QVERIFY2 returns from this helper only, so the calling test goes on after a failure.
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
}

void adminWriteSettings(const QString &configIntegPassword, int pathologie, const QString &user,
                        const QString &pathoPassword, const QString &alias)
{
    const Run run = admin({QStringLiteral("write-settings"), QStringLiteral("--pathologie"),
                           QString::number(pathologie), QStringLiteral("--patho-user"), user,
                           QStringLiteral("--patho-alias"), alias},
                          {configIntegPassword, pathoPassword});
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
}

void checkNoSecret(const Run &run, const QStringList &secrets)
{
    for (const QString &secret : secrets) {
        // Every text contains the empty string, so an empty secret would fail any run.
        if (!secret.isEmpty())
            QVERIFY2(!run.all().contains(secret),
                     qPrintable(QStringLiteral("secret shown: ") + run.all()));
    }
}

} // namespace admintest
