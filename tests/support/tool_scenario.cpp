#include "tests/support/tool_scenario.h"

#include "app/main_window.h"
#include "app/message_dialogs.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_table.h"
#include "tools/settings_writer.h"

#include <future>
#include <mutex>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAtomicInt>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QThread>
#include <QUuid>
#include <thread>
#include <utility>

namespace tooltest {

namespace {

QString quotedLiteral(const QString &text)
{
    QString doubled = text;
    doubled.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

// The ordinary February data (see ToolScenario).
const QStringList kPeriods{QStringLiteral("2401|2024-01-01|2024-01-31"),
                           QStringLiteral("2402|2024-02-01|2024-02-29"),
                           QStringLiteral("2403|2024-03-01|2024-03-31")};
const QStringList kOrdinarySold{QStringLiteral("012401c|A001|2024-01-31"),
                                QStringLiteral("012402a|A001|"), QStringLiteral("012402b|A001|"),
                                QStringLiteral("012402d|B001|"), QStringLiteral("012402e|C001|")};

} // namespace

QString uniqueSecret(const QString &prefix)
{
    return prefix + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(20);
}

ToolScenario::ToolScenario(const QString &engine, bool ordinaryData)
    : m_engine(engine), m_site(engine)
{
    m_pathology = &m_site.addPathology();
    writeDeployment(uniqueSecret(QStringLiteral("Intégration")),
                    uniqueSecret(QStringLiteral("Défaut")));
    m_site.createGeneralTables();
    m_site.addPeriods(kPeriods);
    m_site.createDepartementTables();
    writeRecord(defaultRecord(), m_configIntegPassword);

    if (ordinaryData) {
        addSold(kOrdinarySold);
        addRequests({QStringLiteral("A001|1|14|2024-02-10 10:00:00.000"),
                     QStringLiteral("B001|2|14|2024-03-05 10:00:00.000"),
                     QStringLiteral("C001|3|14|2023-12-15 10:00:00.000")});
        m_pathology->addStains({QStringLiteral("3|2024-01-05 09:00:00.000")});
    }
}

ToolScenario::~ToolScenario() = default;

void ToolScenario::writeDeployment(const QString &configIntegPassword,
                                   const QString &pathoDefaultPassword)
{
    m_configIntegPassword = configIntegPassword;
    m_pathoDefaultPassword = pathoDefaultPassword;
    DeploymentSettings settings;
    settings.ConfigIntegPassword = configIntegPassword;
    settings.PathoDefaultPassword = pathoDefaultPassword;
    const QString file = clientconfig::deploymentFile();
    try {
        settingswriter::writeDeploymentFile(file, settings);
        return;
    } catch (const Error &) {
        // A value the tool's writer refuses: written as a hand edit would
        // leave it, below.
    }
    QFile::remove(file);
    {
        // Owner-only before any secret goes in.
        QFile created(file);
        if (!created.open(QIODevice::WriteOnly))
            qFatal("tooltest: cannot create %s", qPrintable(file));
        created.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    QSettings ini(file, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("deployment"));
    ini.setValue(QStringLiteral("ConfigIntegPassword"), configIntegPassword);
    ini.setValue(QStringLiteral("PathoDefaultPassword"), pathoDefaultPassword);
    ini.endGroup();
    ini.sync();
    if (ini.status() != QSettings::NoError)
        qFatal("tooltest: cannot write %s", qPrintable(file));
}

Record ToolScenario::defaultRecord() const
{
    Record record;
    record.pathologie = 2;
    record.pathoUser = m_pathology->user();
    record.pathoPassword =
        isPostgres() ? m_pathology->password() : uniqueSecret(QStringLiteral("Pathologie"));
    record.pathoAlias = m_pathology->remote();
    record.laboPassword = uniqueSecret(QStringLiteral("Laboratoire"));
    record.bsPassword = uniqueSecret(QStringLiteral("BanqueSang"));
    return record;
}

void ToolScenario::dropSettingsTable()
{
    const Side side = departement();
    side.tryExec(QStringLiteral("DROP TABLE Configinteg"));
    side.tryExec(QStringLiteral("DELETE FROM AdsEncryption WHERE TableName = 'configinteg'"));
}

void ToolScenario::writeRecord(const Record &record, const QString &password)
{
    dropSettingsTable();
    m_site.writeSettingsRecord(password, {{QStringLiteral("Laboratoire"), 3},
                                          {QStringLiteral("LaboPassword"), record.laboPassword},
                                          {QStringLiteral("LaboUser"), QStringLiteral("labo_user")},
                                          {QStringLiteral("Pathologie"), record.pathologie},
                                          {QStringLiteral("PathoPassword"), record.pathoPassword},
                                          {QStringLiteral("PathoUser"), record.pathoUser},
                                          {QStringLiteral("BanqueSang"), 5},
                                          {QStringLiteral("BSPassword"), record.bsPassword},
                                          {QStringLiteral("BSUser"), QStringLiteral("bs_user")},
                                          {QStringLiteral("LaboAlias"), QStringLiteral("LABO")},
                                          {QStringLiteral("PathoAlias"), record.pathoAlias},
                                          {QStringLiteral("BSAlias"), QStringLiteral("BANQUE")}});
    m_record = record;
}

Side ToolScenario::pathologySide() const
{
    return isPostgres() ? Side::postgres(m_pathology->remote())
                        : Side::sqlite(m_pathology->remote());
}

clientconfig::AliasTarget ToolScenario::departementTarget() const
{
    return clientconfig::resolveAlias(QStringLiteral("BM"));
}

QString ToolScenario::pathologyDatabaseName() const
{
    return isPostgres() ? m_pathology->remote() : QString();
}

void ToolScenario::addSold(const QStringList &rows)
{
    m_site.addSoldItems(rows);
}

void ToolScenario::addManySold(int count, const QStringList &requisitions, int first)
{
    QString cases = QStringLiteral("CASE x % %1").arg(requisitions.size());
    for (int i = 0; i < requisitions.size(); ++i)
        cases += QStringLiteral(" WHEN %1 THEN %2").arg(i).arg(quotedLiteral(requisitions[i]));
    cases += QStringLiteral(" END");
    const QString values =
        QStringLiteral("SELECT '012402' || (x + %1), NULL, %2 FROM ").arg(first).arg(cases);
    if (isPostgres()) {
        departement().exec(QStringLiteral("INSERT INTO SVendus (periodeIntegre, "
                                          "DateFacturation, Requisition) ") +
                           values +
                           QStringLiteral("generate_series(0, %1) AS g(x)").arg(count - 1));
    } else {
        departement().exec(QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 "
                                          "FROM c WHERE x < %1) INSERT INTO SVendus "
                                          "(periodeIntegre, DateFacturation, Requisition) ")
                               .arg(count - 1) +
                           values + QStringLiteral("c"));
    }
}

QStringList ToolScenario::soldItems() const
{
    return m_site.soldItems();
}

int ToolScenario::stampedCount(const QString &date) const
{
    return departement()
        .scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE DateFacturation = ?"), {date})
        .toInt();
}

QStringList ToolScenario::secrets() const
{
    QStringList all{m_configIntegPassword, m_pathoDefaultPassword, m_record.pathoPassword,
                    m_record.laboPassword, m_record.bsPassword,    m_pathology->password()};
    all << m_extraSecrets;
    all.removeAll(QString());
    all.removeDuplicates();
    return all;
}

WindowHarness::WindowHarness() = default;

WindowHarness::~WindowHarness()
{
    MessageDialogs::setScripted(false);
}

bool WindowHarness::start()
{
    MessageDialogs::setScripted(true);
    MessageDialogs::clearShown();
    m_window = std::make_unique<TFCorrectifFacturePatho>();
    m_window->show();
    m_window->activateWindow();
    return QTest::qWaitForWindowActive(m_window.get());
}

bool WindowHarness::select(const QString &annee)
{
    auto *grid = m_window->findChild<QAbstractItemView *>(QStringLiteral("wwDBGrid1"));
    TAdsTable &periodes = m_window->periods().Periodes;
    for (int row = 0; row < periodes.recordCount(); ++row) {
        if (periodes.valueAt(row, QStringLiteral("Annee")).toString() == annee) {
            grid->setCurrentIndex(grid->model()->index(row, 0));
            return m_window->periods().PeriodesAnnee.asString() == annee;
        }
    }
    return false;
}

void WindowHarness::run(bool confirm)
{
    MessageDialogs::setNextAnswer(confirm ? 0 : 1);
    QTest::mouseClick(m_window->findChild<QPushButton *>(QStringLiteral("fcShapeBtn1")),
                      Qt::LeftButton);
}

QString WindowHarness::label(const char *name) const
{
    return m_window->findChild<QLabel *>(QLatin1String(name))->text();
}

bool WindowHarness::gridHasFocus() const
{
    return m_window->findChild<QAbstractItemView *>(QStringLiteral("wwDBGrid1"))->hasFocus();
}

QStringList WindowHarness::errorBoxes() const
{
    QStringList texts;
    for (const MessageDialogs::Shown &box : MessageDialogs::shown()) {
        if (box.icon == QMessageBox::Critical)
            texts << box.text;
    }
    return texts;
}

int WindowHarness::confirmations() const
{
    int count = 0;
    for (const MessageDialogs::Shown &box : MessageDialogs::shown())
        count += box.icon == QMessageBox::Question ? 1 : 0;
    return count;
}

QStringList WindowHarness::everyText() const
{
    QStringList texts{m_window->windowTitle()};
    for (const QLabel *label : m_window->findChildren<QLabel *>())
        texts << label->text() << label->toolTip();
    for (const QAbstractButton *button : m_window->findChildren<QAbstractButton *>())
        texts << button->text() << button->toolTip();
    for (const QProgressBar *bar : m_window->findChildren<QProgressBar *>())
        texts << bar->text();
    const auto *grid = m_window->findChild<QAbstractItemView *>(QStringLiteral("wwDBGrid1"));
    if (const QAbstractItemModel *model = grid->model()) {
        for (int c = 0; c < model->columnCount(); ++c)
            texts << model->headerData(c, Qt::Horizontal).toString();
        for (int r = 0; r < model->rowCount(); ++r) {
            for (int c = 0; c < model->columnCount(); ++c) {
                const QModelIndex index = model->index(r, c);
                texts << index.data().toString() << index.data(Qt::ToolTipRole).toString();
            }
        }
    }
    for (const MessageDialogs::Shown &box : MessageDialogs::shown())
        texts << box.title << box.text << box.buttons;
    texts.removeAll(QString());
    return texts;
}

QStringList WindowHarness::pathoCloseRows(bool *exists)
{
    TAdsTable table(m_window->data().AdvantageDepartement);
    table.TableName = QStringLiteral("#PathoClose");
    table.ReadOnly = true;
    QStringList rows;
    try {
        table.open();
    } catch (const Error &) {
        if (exists)
            *exists = false;
        return rows;
    }
    if (exists)
        *exists = true;
    for (table.first(); !table.eof(); table.next())
        rows << table.value(QStringLiteral("AccessNumber")).toString();
    table.close();
    rows.sort();
    return rows;
}

LabelHook::LabelHook(QLabel *label, QString text, std::function<void()> action)
    : m_label(label), m_text(std::move(text)), m_action(std::move(action))
{
    QObject::connect(&m_timer, &QTimer::timeout, this, &LabelHook::poll);
    m_timer.start(0);
}

void LabelHook::poll()
{
    if (m_fired || m_label->text() != m_text)
        return;
    m_fired = true;
    m_timer.stop();
    m_action();
}

namespace {
QtMessageHandler g_previousHandler = nullptr;
std::mutex g_logMutex;

QStringList &loggedMessages()
{
    static QStringList messages;
    return messages;
}

void logMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        const std::lock_guard<std::mutex> lock(g_logMutex);
        loggedMessages() << message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}
} // namespace

MessageLog::MessageLog()
{
    g_previousHandler = qInstallMessageHandler(logMessage);
}

MessageLog::~MessageLog()
{
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
}

QStringList MessageLog::messages()
{
    const std::lock_guard<std::mutex> lock(g_logMutex);
    return loggedMessages();
}

void MessageLog::clear()
{
    const std::lock_guard<std::mutex> lock(g_logMutex);
    loggedMessages().clear();
}

QVector<QByteArray> secretForms(const QString &secret)
{
    QVector<QByteArray> forms;
    const auto add = [&forms](const QByteArray &form) {
        if (!form.isEmpty() && !forms.contains(form))
            forms << form;
    };
    const QByteArray utf8 = secret.toUtf8();
    add(utf8);
    add(QByteArray(reinterpret_cast<const char *>(secret.utf16()), secret.size() * 2));
    QByteArray lower;
    QByteArray upper;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
            (byte >= 'A' && byte <= 'Z')) {
            lower += c;
            upper += c;
        } else {
            lower += '%' + QByteArray::number(byte, 16).rightJustified(2, '0');
            upper += '%' + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        }
    }
    add(lower);
    add(upper);
    QString braced = secret;
    add(braced.replace(QLatin1Char('}'), QStringLiteral("}}")).toUtf8());
    QString literal = secret;
    add(literal.replace(QLatin1Char('\''), QStringLiteral("''")).toUtf8());
    QByteArray json = QJsonDocument(QJsonArray{secret}).toJson(QJsonDocument::Compact);
    add(json.mid(2, json.size() - 4));
    return forms;
}

QVector<int> secretsIn(const QByteArray &bytes, const QStringList &secrets)
{
    QVector<int> found;
    for (int i = 0; i < secrets.size(); ++i) {
        for (const QByteArray &form : secretForms(secrets[i])) {
            if (bytes.contains(form)) {
                found << i;
                break;
            }
        }
    }
    return found;
}

int firstSecretIn(const QStringList &texts, const QStringList &secrets)
{
    for (const QString &text : texts) {
        for (int i = 0; i < secrets.size(); ++i) {
            if (!secrets[i].isEmpty() && text.contains(secrets[i]))
                return i;
        }
    }
    return -1;
}

QStringList filesHoldingSecrets(const QStringList &roots, const QDateTime &since,
                                const QStringList &secrets, const QStringList &excluded)
{
    QStringList skipped;
    for (const QString &path : excluded)
        skipped << QFileInfo(path).absoluteFilePath();
    const auto isSkipped = [&skipped](const QString &path) {
        for (const QString &prefix : skipped) {
            if (path == prefix || path.startsWith(prefix + QLatin1Char('/')))
                return true;
        }
        return false;
    };
    QStringList hits;
    for (const QString &root : roots) {
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        QStringList files;
        if (QFileInfo(root).isFile())
            files << root;
        while (it.hasNext())
            files << it.next();
        for (const QString &path : std::as_const(files)) {
            const QFileInfo info(path);
            if (isSkipped(info.absoluteFilePath()) || info.lastModified() < since ||
                info.size() > qint64(256) * 1024 * 1024)
                continue;
            QFile file(info.absoluteFilePath());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const int secret : secretsIn(file.readAll(), secrets))
                hits << QStringLiteral("%1 (secret #%2)").arg(info.absoluteFilePath()).arg(secret);
        }
    }
    hits.removeDuplicates();
    return hits;
}

QStringList recentEntries(const QString &folder, const QDateTime &since)
{
    QStringList entries;
    const QFileInfoList infos = QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden |
                                                           QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &info : infos) {
        if (info.lastModified() >= since)
            entries << info.absoluteFilePath();
    }
    return entries;
}

int terminateSessions(const QString &database, const QString &where)
{
    const Side side = Side::postgres(database);
    const QString condition = QStringLiteral("datname = current_database() AND pid <> "
                                             "pg_backend_pid() AND (%1)")
                                  .arg(where);
    const QVector<QVariantList> pids =
        side.rows(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE ") + condition);
    QStringList list;
    for (const QVariantList &row : pids) {
        side.exec(QStringLiteral("SELECT pg_terminate_backend(?)"), {row[0]});
        list << row[0].toString();
    }
    if (!list.isEmpty()) {
        // pg_terminate_backend only signals.
        waitForNoSession(database, QStringLiteral("pid IN (%1)").arg(list.join(QLatin1Char(','))));
    }
    return int(list.size());
}

int waitForSession(const QString &database, const QString &where, int timeoutMs)
{
    const Side side = Side::postgres(database);
    const QDeadlineTimer deadline(timeoutMs);
    do {
        const QVariant pid = side.scalar(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE "
                                                        "datname = current_database() AND pid <> "
                                                        "pg_backend_pid() AND (%1) LIMIT 1")
                                             .arg(where));
        if (!pid.isNull())
            return pid.toInt();
        QThread::msleep(10);
    } while (!deadline.hasExpired());
    return 0;
}

bool waitForNoSession(const QString &database, const QString &where, int timeoutMs)
{
    const Side side = Side::postgres(database);
    const QDeadlineTimer deadline(timeoutMs);
    do {
        if (side.scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                       "current_database() AND (%1)")
                            .arg(where))
                .toInt() == 0)
            return true;
        QThread::msleep(10);
    } while (!deadline.hasExpired());
    return false;
}

QString toolSessions()
{
    return QStringLiteral("application_name = 'correctif-facturation-patho'");
}

QString waitingOnALock()
{
    return QStringLiteral("wait_event_type = 'Lock'");
}

struct ServerLock::State {
    QString database;
    QString lockSql;
    QString victim;
    bool terminateVictim = false;
    std::thread thread;
    std::promise<void> locked;
    bool found = false;
};

ServerLock::ServerLock(QString database, QString lockSql, QString victim, bool terminateVictim)
    : m_state(std::make_unique<State>())
{
    m_state->database = std::move(database);
    m_state->lockSql = std::move(lockSql);
    m_state->victim = std::move(victim);
    m_state->terminateVictim = terminateVictim;
}

ServerLock::~ServerLock()
{
    finish();
}

void ServerLock::start()
{
    std::future<void> locked = m_state->locked.get_future();
    State *state = m_state.get();
    state->thread = std::thread([state] {
        const Side lock = Side::postgres(state->database);
        lock.exec(QStringLiteral("BEGIN"));
        lock.exec(state->lockSql);
        state->locked.set_value();
        const QString victim = QStringLiteral("(%1) AND %2").arg(state->victim, waitingOnALock());
        const int pid = waitForSession(state->database, victim);
        if (pid != 0 && state->terminateVictim)
            terminateSessions(state->database, QStringLiteral("pid = %1").arg(pid));
        state->found = pid != 0;
        lock.exec(QStringLiteral("ROLLBACK"));
    });
    locked.wait();
}

bool ServerLock::finish()
{
    if (m_state->thread.joinable())
        m_state->thread.join();
    return m_state->found;
}

ChildTool::ChildTool(const QString &tempDir, const QString &odbcSysIni)
    : m_tempDir(tempDir), m_odbcSysIni(odbcSysIni)
{
    m_process.setReadChannel(QProcess::StandardOutput);
}

ChildTool::~ChildTool()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QString ChildTool::program()
{
    return QStringLiteral(CFP_CHILD_TOOL_EXE);
}

bool ChildTool::start()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), m_tempDir);
    if (!m_odbcSysIni.isEmpty())
        environment.insert(QStringLiteral("CFP_CHILD_ODBCSYSINI"), m_odbcSysIni);
    m_process.setProcessEnvironment(environment);
    m_process.start(program(), {});
    if (!m_process.waitForStarted(30000))
        return false;
    m_pid = m_process.processId();
    return !waitFor(QStringLiteral("ready")).isEmpty();
}

bool ChildTool::startLockHolder(const QString &sqliteFile, const QString &mode)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), m_tempDir);
    m_process.setProcessEnvironment(environment);
    m_process.start(program(), {QStringLiteral("--hold-lock"), sqliteFile, mode});
    if (!m_process.waitForStarted(30000))
        return false;
    m_pid = m_process.processId();
    return !waitFor(QStringLiteral("locked")).isEmpty();
}

void ChildTool::send(const QString &command)
{
    m_process.write((command + QLatin1Char('\n')).toUtf8());
    m_process.waitForBytesWritten(10000);
}

void ChildTool::readAvailable()
{
    m_stdout += m_process.readAllStandardOutput();
    m_stderr += m_process.readAllStandardError();
    for (;;) {
        const qsizetype newline = m_stdout.indexOf('\n', m_parsed);
        if (newline < 0)
            break;
        const QByteArray line = m_stdout.mid(m_parsed, newline - m_parsed);
        m_parsed = newline + 1;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject() && document.object().contains(QStringLiteral("event")))
            m_events << document.object();
    }
}

bool ChildTool::nextEvent(QJsonObject &event, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    readAvailable();
    while (m_consumed >= m_events.size()) {
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
            return false;
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        readAvailable();
    }
    event = m_events[m_consumed++];
    return true;
}

QJsonObject ChildTool::waitFor(const QString &event, const QString &textPart, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QJsonObject next;
    while (nextEvent(next, int(qMax<qint64>(1, deadline.remainingTime())))) {
        if (next.value(QStringLiteral("event")).toString() == event &&
            next.value(QStringLiteral("text")).toString().contains(textPart))
            return next;
    }
    return {};
}

bool ChildTool::waitForExit(int timeoutMs)
{
    const bool finished =
        m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    readAvailable();
    return finished;
}

void ChildTool::kill()
{
    m_process.kill();
    m_process.waitForFinished(10000);
    readAvailable();
}

QStringList ChildTool::shownTexts() const
{
    QStringList texts;
    for (const QJsonObject &event : m_events) {
        const QString kind = event.value(QStringLiteral("event")).toString();
        if (kind == QLatin1String("box")) {
            texts << event.value(QStringLiteral("title")).toString()
                  << event.value(QStringLiteral("text")).toString();
        } else if (kind == QLatin1String("state")) {
            for (const auto &text : event.value(QStringLiteral("texts")).toArray())
                texts << text.toString();
        } else if (kind == QLatin1String("status")) {
            texts << event.value(QStringLiteral("text")).toString();
        }
    }
    return texts;
}

QString writeOdbcSysIni(const QString &folder, bool commLog, bool debugLog)
{
    QDir().mkpath(folder);
    QFile ini(QDir(folder).filePath(QStringLiteral("odbcinst.ini")));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("tooltest: cannot write %s", qPrintable(ini.fileName()));
    ini.write(QStringLiteral("[ODBC]\nTrace=No\n\n"
                             "[PostgreSQL Unicode]\nDriver=psqlodbcw.so\nDebug=%1\nCommLog=%2\n\n"
                             "[SQLite3]\nDriver=libsqlite3odbc.so\n\n"
                             "[FreeTDS]\nDriver=libtdsodbc.so\n")
                  .arg(debugLog ? 1 : 0)
                  .arg(commLog ? 1 : 0)
                  .toUtf8());
    QFile(QDir(folder).filePath(QStringLiteral("odbc.ini"))).open(QIODevice::WriteOnly);
    return folder;
}

} // namespace tooltest
