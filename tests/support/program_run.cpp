/*
 * Starts a program, hands it its input, waits for its end and gathers the exit code and both
 * outputs. runAdmin() only puts the configuration folder in front of the arguments and leaves the
 * rest to runProgram().
 */
#include "tests/support/program_run.h"

#include <QProcess>

namespace testsupport {

QString ProgramRun::describe() const
{
    return QStringLiteral("exit %1\n--- out\n%2--- err\n%3").arg(exitCode).arg(out, err);
}

// The path is a string literal fixed when the tests are built.
QString adminProgram()
{
    return QStringLiteral(CFP_ADMIN_EXE);
}

ProgramRun runAdmin(const QStringList &arguments, const QString &configDir, const QByteArray &input,
                    const QProcessEnvironment &environment)
{
    const QStringList folder = configDir.isEmpty()
                                   ? QStringList()
                                   : QStringList{QStringLiteral("--config-dir"), configDir};
    return runProgram(adminProgram(), folder + arguments, input, environment);
}

ProgramRun runProgram(const QString &program, const QStringList &arguments, const QByteArray &input,
                      const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted())
        qFatal("cannot start %s", qPrintable(program));
    if (!input.isEmpty())
        process.write(input);
    // Gives the program its end of input once the pending bytes are written; one that reads to the
    // end would otherwise wait until the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(180000))
        qFatal("%s did not finish", qPrintable(program));
    ProgramRun run;
    // After a crash exitCode() means nothing, so -1 keeps it from passing for a success.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace testsupport
