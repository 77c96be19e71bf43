#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The one way a suite runs one of the built programs (cfp-admin, cfp-demo,
// the window) to its end, as a user at a terminal would.
namespace testsupport {

struct ProgramRun {
    int exitCode = -1; // -1 when the program did not end normally
    QString out;
    QString err;
    QString all() const { return out + err; }
    // Exit code and both outputs, for a failure message.
    QString describe() const;
};

// Runs `program` with `input` on its standard input, then closed. A program
// that does not start or runs past three minutes ends the test process.
ProgramRun
runProgram(const QString &program, const QStringList &arguments, const QByteArray &input = {},
           const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// The built cfp-admin, for a suite that drives it otherwise (a terminal
// session, a process it stops midway).
QString adminProgram();

// Runs the built cfp-admin as runProgram does, after "--config-dir
// `configDir`" when that is given.
ProgramRun
runAdmin(const QStringList &arguments, const QString &configDir = {}, const QByteArray &input = {},
         const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

} // namespace testsupport
