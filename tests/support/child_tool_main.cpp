// The tool in a process of its own, for the tests that kill it, run two
// instances at once or read everything it prints: the real window, its
// message boxes scripted, driven by one command a line on standard input.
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
#include "data/common/error.h"
#include "data/local/ads_table.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"

#include <cstdio>
#include <iostream>
#include <QAbstractItemView>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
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
        m_window.show();
        m_window.activateWindow();
        m_active = QTest::qWaitForWindowActive(&m_window);
        m_status = m_window.findChild<QLabel *>(QStringLiteral("fcLabel3"));
        m_lastStatus = m_status->text();
        QObject::connect(&m_poll, &QTimer::timeout, &m_window, [this] { poll(); });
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
        m_window.close();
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
                    {QStringLiteral("ok"), select(argument)}});
        } else if (verb == QLatin1String("answer")) {
            m_answer = argument == QLatin1String("ok") ? 0 : 1;
        } else if (verb == QLatin1String("refresh0")) {
            m_window.correctionRun().setRefreshInterval(std::chrono::milliseconds(0));
        } else if (verb == QLatin1String("pause")) {
            m_pauseAt = argument;
        } else if (verb == QLatin1String("pathoclose")) {
            reportPathoClose();
        } else if (verb == QLatin1String("run")) {
            MessageDialogs::setNextAnswer(m_answer);
            QTest::mouseClick(m_window.findChild<QPushButton *>(QStringLiteral("fcShapeBtn1")),
                              Qt::LeftButton);
            poll();
            reportBoxes();
            reportState();
            report({{QStringLiteral("event"), QStringLiteral("done")}});
        }
    }

    bool select(const QString &annee)
    {
        auto *grid = m_window.findChild<QAbstractItemView *>(QStringLiteral("wwDBGrid1"));
        TAdsTable &periodes = m_window.periods().Periodes;
        for (int row = 0; row < periodes.recordCount(); ++row) {
            if (periodes.valueAt(row, QStringLiteral("Annee")).toString() == annee) {
                grid->setCurrentIndex(grid->model()->index(row, 0));
                return m_window.periods().PeriodesAnnee.asString() == annee;
            }
        }
        return false;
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

    void reportPathoClose()
    {
        QJsonArray rows;
        bool exists = true;
        // Read where the window's connection lives, on its own thread.
        DataAccess &data = m_window.data();
        data.onConnections([&] {
            TAdsTable table(data.AdvantageDepartement);
            table.TableName = QStringLiteral("#PathoClose");
            table.ReadOnly = true;
            try {
                table.open();
                for (table.first(); !table.eof(); table.next())
                    rows << table.value(QStringLiteral("AccessNumber")).toString();
                table.close();
            } catch (const Error &) {
                exists = false;
            }
        });
        report({{QStringLiteral("event"), QStringLiteral("pathoclose")},
                {QStringLiteral("exists"), exists},
                {QStringLiteral("rows"), rows}});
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
        QJsonArray texts{m_window.windowTitle()};
        for (const QLabel *label : m_window.findChildren<QLabel *>())
            texts << label->text();
        for (const QPushButton *button : m_window.findChildren<QPushButton *>())
            texts << button->text();
        for (const QProgressBar *bar : m_window.findChildren<QProgressBar *>())
            texts << bar->text();
        const auto *grid = m_window.findChild<QAbstractItemView *>(QStringLiteral("wwDBGrid1"));
        const QAbstractItemModel *model = grid->model();
        for (int r = 0; model && r < model->rowCount(); ++r) {
            for (int c = 0; c < model->columnCount(); ++c) {
                texts << model->index(r, c).data().toString()
                      << model->index(r, c).data(Qt::ToolTipRole).toString();
            }
        }
        const auto text = [this](const char *name) {
            return m_window.findChild<QLabel *>(QLatin1String(name))->text();
        };
        report({{QStringLiteral("event"), QStringLiteral("state")},
                {QStringLiteral("fcLabel2"), text("fcLabel2")},
                {QStringLiteral("fcLabel3"), text("fcLabel3")},
                {QStringLiteral("fcLabel4"), text("fcLabel4")},
                {QStringLiteral("enabled"), m_window.isEnabled()},
                {QStringLiteral("gridFocus"), grid->hasFocus()},
                {QStringLiteral("rows"), model ? model->rowCount() : 0},
                {QStringLiteral("texts"), texts}});
    }

    TFCorrectifFacturePatho m_window;
    QLabel *m_status = nullptr;
    QString m_lastStatus;
    QString m_pauseAt;
    QTimer m_poll;
    int m_answer = 0;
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

    MessageDialogs::setScripted(true);
    Driver driver;
    driver.commands();
    return 0;
}
