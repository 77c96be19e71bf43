#pragma once

#include "data/config/client_config.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/site_fixture.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"

#include <functional>
#include <memory>
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVector>

class QLabel;
class TFCorrectifFacturePatho;

// What the reliability and secrets suites share: the tool's databases as a
// site holds them (aliases, encrypted settings record, deployment file,
// pathology database behind its ODBC driver), the real window driven
// in-process or in a process of its own, server-side faults, and the search
// for secrets in what the tool shows, prints and writes.
namespace tooltest {

// A connection of the test's own (the name the suites know it by).
using Side = testsupport::TestConnection;

// Fresh text that appears nowhere else: a secret to search for afterwards.
QString uniqueSecret(const QString &prefix);

// The fields of the settings record this suite writes; the other fields get
// secrets of their own too, since the record holds passwords the tool does
// not use.
struct Record {
    int pathologie = 2;
    QString pathoUser;
    QString pathoPassword;
    QString pathoAlias;
    QString laboPassword;
    QString bsPassword;
};

// The tool's three databases on one engine ("sqlite" or "postgresql"): the
// general database with periods 2401 to 2403 (2024), the department database
// with the encrypted settings record and SVendus, the pathology database
// reached through the SQLite ODBC driver or psqlODBC. The ordinary data is
// that of a February run: A001 closed in the window, C001 closed before it
// with a later stain, B001 closed after it.
class ToolScenario {
public:
    explicit ToolScenario(const QString &engine, bool ordinaryData = true);
    ~ToolScenario();
    ToolScenario(const ToolScenario &) = delete;
    ToolScenario &operator=(const ToolScenario &) = delete;

    const QString &engine() const { return m_engine; }
    bool isPostgres() const { return m_engine == QLatin1String("postgresql"); }
    const testsupport::ConfigFolder &config() const { return m_site.config(); }
    correctiontest::PathologyDatabase &pathology() { return *m_pathology; }

    // By the tool's writer; a value it refuses (a comma, an empty password)
    // is written as it is, as a hand edit would leave it, for the start to
    // meet it.
    void writeDeployment(const QString &configIntegPassword, const QString &pathoDefaultPassword);
    // Replaces the settings table by one holding `record`, sealed with `password`.
    void writeRecord(const Record &record, const QString &password);
    void dropSettingsTable();
    // The record that reaches this scenario's pathology database.
    Record defaultRecord() const;
    const QString &configIntegPassword() const { return m_configIntegPassword; }
    const QString &pathoDefaultPassword() const { return m_pathoDefaultPassword; }

    Side departement() const { return Side::alias(QStringLiteral("BM")); }
    Side general() const { return Side::alias(QStringLiteral("Data")); }
    Side pathologySide() const;
    clientconfig::AliasTarget departementTarget() const;
    // The PostgreSQL database name of the pathology database (empty on SQLite).
    QString pathologyDatabaseName() const;

    // "periodeIntegre|Requisition|yyyy-MM-dd" (no date: unbilled).
    void addSold(const QStringList &rows);
    // `count` unbilled items of period 2402, numbered from `first`, whose
    // Requisition cycles through `requisitions`.
    void addManySold(int count, const QStringList &requisitions, int first = 0);
    // "AccessNumber|SubReqNumber|SubReqStatus|yyyy-MM-dd HH:mm:ss.zzz"
    void addRequests(const QStringList &rows) { m_pathology->addRequests(rows); }
    // Sorted "periodeIntegre|Requisition|yyyy-MM-dd", read by a connection of the test.
    QStringList soldItems() const;
    int stampedCount(const QString &date) const;

    // Every password of the scenario: deployment, settings record, logins.
    QStringList secrets() const;
    void addSecret(const QString &secret) { m_extraSecrets << secret; }

private:
    QString m_engine;
    testsupport::SiteFixture m_site;
    correctiontest::PathologyDatabase *m_pathology = nullptr;
    QString m_configIntegPassword;
    QString m_pathoDefaultPassword;
    Record m_record;
    QStringList m_extraSecrets;
};

// The real window, in this process, with its message boxes scripted (the
// confirmation answered, every box recorded).
class WindowHarness {
public:
    WindowHarness();
    ~WindowHarness();
    WindowHarness(const WindowHarness &) = delete;
    WindowHarness &operator=(const WindowHarness &) = delete;

    // Creates and shows the window (FormCreate runs); false when it does not
    // become active.
    bool start();
    TFCorrectifFacturePatho &window() { return *m_window; }
    // Makes the period current through the grid, as the user does.
    bool select(const QString &annee);
    // Clicks the button; the confirmation gets OK or Annuler.
    void run(bool confirm = true);

    QString label(const char *name) const;
    bool gridHasFocus() const;
    // The texts of the boxes shown since start(), error boxes only.
    QStringList errorBoxes() const;
    int confirmations() const;
    // Everything the window shows: title, labels, button, grid titles and cells
    // (with their hints), and every box's title and text.
    QStringList everyText() const;
    // The rows of the department connection's "#PathoClose" (trimmed,
    // sorted); an empty list with `exists` false when there is no such table.
    QStringList pathoCloseRows(bool *exists = nullptr);

private:
    std::unique_ptr<TFCorrectifFacturePatho> m_window;
};

// Calls `action` once, the first time the label shows `text`: the label is
// polled at every pass of the event loop, which the run lets through at each
// status update.
class LabelHook : public QObject {
public:
    LabelHook(QLabel *label, QString text, std::function<void()> action);
    bool fired() const { return m_fired; }

private:
    void poll();
    QLabel *m_label;
    QString m_text;
    std::function<void()> m_action;
    QTimer m_timer;
    bool m_fired = false;
};

// Everything Qt's message handler receives while it lives (then passed on).
class MessageLog {
public:
    MessageLog();
    ~MessageLog();
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;
    static QStringList messages();
    static void clear();
};

// The byte forms in which a secret could be stored or printed: UTF-8, UTF-16
// (the ODBC wide calls), percent-encoded (psqlODBC's logs), and the
// brace-quoted ODBC value.
QVector<QByteArray> secretForms(const QString &secret);
// The secrets (by position in `secrets`) that `bytes` holds in any form.
QVector<int> secretsIn(const QByteArray &bytes, const QStringList &secrets);
// The first secret a text holds, or -1.
int firstSecretIn(const QStringList &texts, const QStringList &secrets);

// Regular files under `roots` modified at or after `since` that hold one of
// the secrets, as "path (secret #n)"; files under `excluded` (files or
// folders) are skipped.
QStringList filesHoldingSecrets(const QStringList &roots, const QDateTime &since,
                                const QStringList &secrets, const QStringList &excluded = {});
// The entries of `folder` itself (files and folders, not their content)
// modified at or after `since`: where drivers drop their logs.
QStringList recentEntries(const QString &folder, const QDateTime &since);

// Ends the sessions of `database` on the test server that match `where`
// (an SQL condition on pg_stat_activity) and waits until they are gone.
// Returns how many there were.
int terminateSessions(const QString &database, const QString &where);
// The pid of a session of `database` matching `where`, waiting up to
// `timeoutMs` for one to appear; 0 when none did.
int waitForSession(const QString &database, const QString &where, int timeoutMs = 20000);
// Waits until no session of `database` matches `where`.
bool waitForNoSession(const QString &database, const QString &where, int timeoutMs = 20000);
// The condition of the tool's own sessions, as the department connection names them.
QString toolSessions();
// A session blocked on a lock.
QString waitingOnALock();

// A lock taken on the test server by a connection of its own, on a thread of
// its own: it waits there for a session matching `victim` to be blocked by
// it, ends that session when `terminateVictim`, then releases the lock. The
// test's own thread stays free to be blocked by the lock.
class ServerLock {
public:
    ServerLock(QString database, QString lockSql, QString victim, bool terminateVictim);
    ~ServerLock();
    ServerLock(const ServerLock &) = delete;
    ServerLock &operator=(const ServerLock &) = delete;
    // Returns once the lock is held.
    void start();
    // Waits for the thread's end; true when a victim was found (and ended).
    bool finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The tool in a process of its own (cfp_child_tool), driven by commands on
// its standard input; it reports on standard output, one JSON object a line
// ("event": "box", "status", "state", "paused", "pathoclose", "done").
class ChildTool {
public:
    // `tempDir`: the child's TMPDIR, so that whatever it leaves behind stays
    // inside the test's folder. `odbcSysIni`: its ODBC driver configuration
    // (empty: a private one with the logs off).
    explicit ChildTool(const QString &tempDir, const QString &odbcSysIni = {});
    ~ChildTool();
    ChildTool(const ChildTool &) = delete;
    ChildTool &operator=(const ChildTool &) = delete;

    static QString program();
    // Starts the window (FormCreate); false when the process does not start.
    bool start();
    // The other program of the lock cases: holds a write lock on a SQLite
    // file ("immediate" or "exclusive") until told to "release".
    bool startLockHolder(const QString &sqliteFile, const QString &mode);
    void send(const QString &command);
    // The next event of that kind (optionally whose "text" contains
    // `textPart`); an empty object on timeout or exit.
    QJsonObject waitFor(const QString &event, const QString &textPart = {}, int timeoutMs = 60000);
    bool waitForExit(int timeoutMs = 60000);
    void kill();
    qint64 pid() const { return m_pid; }
    const QVector<QJsonObject> &events() const { return m_events; }
    // Every text the window showed (box texts, labels, grid) as reported.
    QStringList shownTexts() const;
    // All standard output and standard error bytes so far.
    QByteArray output() const { return m_stdout + m_stderr; }

private:
    void readAvailable();
    bool nextEvent(QJsonObject &event, int timeoutMs);

    QProcess m_process;
    QString m_tempDir;
    QString m_odbcSysIni;
    QByteArray m_stdout;
    QByteArray m_stderr;
    qsizetype m_parsed = 0;
    QVector<QJsonObject> m_events;
    qsizetype m_consumed = 0;
    qint64 m_pid = 0;
};

// An ODBC driver configuration folder for a child: the test's drivers, with
// psqlODBC's logs as given (Debian's own default is CommLog=1).
QString writeOdbcSysIni(const QString &folder, bool commLog, bool debugLog);

} // namespace tooltest
