#include "bench/admin_run.h"

#include "tools/admin_commands.h"
#include "tools/command_line.h"

#include <cstdio>
#include <memory>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>

namespace bench {

namespace {

// This process's peak resident set, in kB (VmHWM: this program's alone,
// not the image it was forked from).
qint64 peakKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

int runAdminOnce(const QString &figuresFile, const QStringList &arguments)
{
    const QStringList line = QStringList{QStringLiteral("cfp-admin")} + arguments;
    int argc = 1;
    char name[] = "cfp-admin";
    char *argv[] = {name, nullptr};
    // As cfp-admin's main: fonts only for a report.
    std::unique_ptr<QCoreApplication> application;
    if (admin::drawsText(line))
        application = std::make_unique<QGuiApplication>(argc, argv);
    else
        application = std::make_unique<QCoreApplication>(argc, argv);
    QElapsedTimer clock;
    clock.start();
    const int code = admin::run(line);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    QFile figures(figuresFile);
    if (!figures.open(QIODevice::WriteOnly))
        return 1;
    figures.write(QStringLiteral("ms=%1\npeak_rss_mb=%2\n")
                      .arg(ms, 0, 'f', 1)
                      .arg(double(peakKb()) / 1024, 0, 'f', 1)
                      .toLatin1());
    return code;
}

} // namespace bench
