// The tool in a process of its own, for the tests that kill it, run two
// instances at once or read everything it prints: the real window, its
// message boxes scripted (tests/support/window_harness), driven by one
// command a line on standard input.
// It reports on standard output, one JSON object a line.
//
//   select AAPP       make the period current through the grid
//   answer ok|cancel  the answer to the next confirmation
//   refresh0          the transfer repaints after every row
//   pause TEXT        when the status line next shows TEXT, report "paused"
//                     and take commands until "go"
//   pathoclose        report the department connection's "#PathoClose" rows
//   run               click the button; report the boxes and the window
//   quit              close the window and end
//
// With --hold-lock FILE immediate|exclusive it is instead the other program
// of the lock cases: it holds a write lock on a SQLite file until it reads
// "release".

#include "app/main_window.h"
#include "app/message_dialogs.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tests/support/window_harness.h"

#include <cstdio>
#include <iostream>
#include <QAbstractItemView>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTimer>
#include <string>

namespace {

void report(const QJsonObject &event)
{
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool readCommand(QString &command)
{
    std::string line;
    if (!std::getline(std::cin, line))
        return false;
    command = QString::fromStdString(line).trimmed();
    return true;
}

int holdLock(const QString &path, const QString &mode)
{
    const testsupport::TestConnection lock = testsupport::TestConnection::sqlite(path);
    QString error;
    if (!lock.tryExec(mode == QLatin1String("exclusive") ? QStringLiteral("BEGIN EXCLUSIVE")
                                                         : QStringLiteral("BEGIN IMMEDIATE"),
                      &error)) {
        report(
            {{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("text"), error}});
        return 1;
    }
    report({{QStringLiteral("event"), QStringLiteral("locked")}});
    QString command;
    while (readCommand(command)) {
        if (command == QLatin1String("release"))
            break;
    }
    const int rc = lock.tryExec(QStringLiteral("ROLLBACK")) ? 0 : 1;
    report({{QStringLiteral("event"), QStringLiteral("released")}});
    return rc;
}

class Driver {
public:
    Driver()
    {
        m_active = m_harness.start();
        m_status = tooltest::child<QLabel>(m_harness.window(), "fcLabel3");
        m_lastStatus = m_status->text();
        QObject::connect(&m_poll, &QTimer::timeout, &m_harness.window(), [this] { poll(); });
        m_poll.start(0);
        reportBoxes();
        reportState();
        report({{QStringLiteral("event"), QStringLiteral("ready")},
                {QStringLiteral("active"), m_active}});
    }

    void commands()
    {
        QString command;
        while (readCommand(command)) {
            if (command == QLatin1String("quit"))
                break;
            execute(command);
        }
        m_poll.stop();
        m_harness.window().close();
        reportBoxes();
        reportState();
        report({{QStringLiteral("event"), QStringLiteral("closed")}});
    }

private:
    void execute(const QString &command)
    {
        const QString verb = command.section(QLatin1Char(' '), 0, 0);
        const QString argument = command.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("select")) {
            report({{QStringLiteral("event"), QStringLiteral("selected")},
                    {QStringLiteral("ok"), m_harness.select(argument)}});
        } else if (verb == QLatin1String("answer")) {
            m_confirm = argument == QLatin1String("ok");
        } else if (verb == QLatin1String("refresh0")) {
            m_harness.window().correctionRun().setRefreshInterval(std::chrono::milliseconds(0));
        } else if (verb == QLatin1String("pause")) {
            m_pauseAt = argument;
        } else if (verb == QLatin1String("pathoclose")) {
            bool exists = false;
            const QStringList rows = m_harness.pathoCloseRows(&exists);
            report({{QStringLiteral("event"), QStringLiteral("pathoclose")},
                    {QStringLiteral("exists"), exists},
                    {QStringLiteral("rows"), QJsonArray::fromStringList(rows)}});
        } else if (verb == QLatin1String("run")) {
            m_harness.run(m_confirm);
            poll();
            reportBoxes();
            reportState();
            report({{QStringLiteral("event"), QStringLiteral("done")}});
        }
    }

    // At every pass of the event loop, which the run lets through at each
    // status update.
    void poll()
    {
        const QString status = m_status->text();
        if (status == m_lastStatus)
            return;
        m_lastStatus = status;
        report({{QStringLiteral("event"), QStringLiteral("status")},
                {QStringLiteral("text"), status}});
        if (m_pauseAt.isEmpty() || !status.contains(m_pauseAt))
            return;
        m_pauseAt.clear();
        report({{QStringLiteral("event"), QStringLiteral("paused")},
                {QStringLiteral("text"), status}});
        QString command;
        while (readCommand(command) && command != QLatin1String("go"))
            execute(command);
    }

    void reportBoxes()
    {
        const QVector<MessageDialogs::Shown> &shown = MessageDialogs::shown();
        for (; m_reported < shown.size(); ++m_reported) {
            const MessageDialogs::Shown &box = shown[m_reported];
            report({{QStringLiteral("event"), QStringLiteral("box")},
                    {QStringLiteral("icon"), int(box.icon)},
                    {QStringLiteral("title"), box.title},
                    {QStringLiteral("text"), box.text},
                    {QStringLiteral("buttons"), QJsonArray::fromStringList(box.buttons)}});
        }
    }

    void reportState()
    {
        const TFCorrectifFacturePatho &window = m_harness.window();
        const auto *grid = tooltest::child<QAbstractItemView>(window, "wwDBGrid1");
        report({{QStringLiteral("event"), QStringLiteral("state")},
                {QStringLiteral("fcLabel2"), m_harness.label("fcLabel2")},
                {QStringLiteral("fcLabel3"), m_harness.label("fcLabel3")},
                {QStringLiteral("fcLabel4"), m_harness.label("fcLabel4")},
                {QStringLiteral("enabled"), window.isEnabled()},
                {QStringLiteral("gridFocus"), m_harness.gridHasFocus()},
                {QStringLiteral("rows"), grid->model() ? grid->model()->rowCount() : 0},
                {QStringLiteral("texts"), QJsonArray::fromStringList(m_harness.everyText())}});
    }

    tooltest::WindowHarness m_harness;
    QLabel *m_status = nullptr;
    QString m_lastStatus;
    QString m_pauseAt;
    QTimer m_poll;
    bool m_confirm = true;
    qsizetype m_reported = 0;
    bool m_active = false;
};

} // namespace

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    // The drivers' configuration the parent chose (psqlODBC logs on or off).
    const QByteArray odbc = qgetenv("CFP_CHILD_ODBCSYSINI");
    if (!odbc.isEmpty()) {
        qputenv("ODBCSYSINI", odbc);
        qputenv("ODBCINI", odbc + "/odbc.ini");
    }
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--hold-lock"))
        return holdLock(arguments[2], arguments[3]);

    Driver driver;
    driver.commands();
    return 0;
}
