/*
 * Drives the correction window as a user would, from the choice of a period to the rows left in
 * the sold items table, with the whole suite repeated for each database engine row. A test builds
 * a WindowScenario first, because the window relies on its databases and settings, then opens the
 * window, picks a month and presses the button. The confirmation is answered either by a
 * timer-driven helper working inside the real box's event loop, or by the scripted mode of
 * MessageDialogs. Labels, recorded boxes and announcements are then compared, and the rows are
 * read back over a separate connection. Scripted mode, the list of shown boxes and the caught
 * announcements are process-wide, so they are reset between uses.
 */
#include "app/main_window.h"
#include "app/message_dialogs.h"
#include "data/common/dates.h"
#include "data/common/user_locale.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/engine_rows.h"
#include "tests/support/february_data.h"
#include "tests/support/run_texts.h"
#include "tests/support/start_fixture.h"
#include "tests/support/testsupport.h"
#include "tests/support/window_harness.h"

#include <memory>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleEvent>
#include <QApplication>
#include <QChar>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QtGui/private/qguiapplication_p.h>
#include <QTimer>

using testsupport::PathologyDatabase;
using tooltest::child;
using tooltest::selectInGrid;

using runtext::kCancelled;
using runtext::kDone;
using runtext::kOpening;

namespace {

// A table cell as the tests below compare it: its name and place.
QString cellSaid(const QString &name, int row, int column)
{
    // Both the event recorder and the expected values go through this one format, so they compare
    // as plain strings: "2402" at row 1, column 0 gives "2402 (1, 0)".
    return QStringLiteral("%1 (%2, %3)").arg(name).arg(row).arg(column);
}

// What a screen reader is told as the window changes: the accessibility
// events, caught as Qt's own autotests catch them (offscreen has no
// accessibility bridge), each with what would be read out at that moment.
class Announcements {
public:
    // Holds copies of the texts, since the event exists only while the handler runs and the
    // widget's name may change right after.
    struct Said {
        QAccessible::Event type;
        QString object; // the widget's object name
        QString spoken; // its name then, or the value a ValueChanged carries
    };
    Announcements()
    {
        // The list is static and outlives the object, so what an earlier data row left in it has
        // to go first.
        clear();
        // Qt keeps a single handler for the process and hands back the one replaced, which the
        // destructor puts back.
        m_previous = QAccessible::installUpdateHandler(&record);
        // What a screen reader's bridge does on a desktop: the widgets tell
        // their changes only while accessibility is on.
        QPlatformAccessibility *platform = accessibility();
        // A QVERIFY here would merely return from the constructor and let the test go on with
        // nothing recorded; qFatal ends the process instead.
        if (!platform)
            qFatal("the platform has no accessibility");
        platform->setActive(true);
    }
    ~Announcements()
    {
        // Undone in the reverse order of the constructor: the widgets stop telling first, then the
        // former handler returns.
        accessibility()->setActive(false);
        QAccessible::installUpdateHandler(m_previous);
    }
    // A copy would restore the handler a second time when destroyed, so there is one owner of the
    // installation.
    Announcements(const Announcements &) = delete;
    Announcements &operator=(const Announcements &) = delete;

    // Lets a test drop what was said while it was getting ready, so that the lists it compares
    // start at the action under test.
    static void clear() { said().clear(); }
    // What was said of `object` by events of `type`, in order.
    static QStringList of(const char *object, QAccessible::Event type)
    {
        // Stays empty when nothing matched, so callers must check before taking an element, or go
        // through lastOf.
        QStringList texts;
        for (const Said &one : said()) {
            if (one.type == type && one.object == QLatin1String(object))
                texts << one.spoken;
        }
        return texts;
    }

private:
    // Reaches into Qt's private headers for the platform plugin's object; it needs the
    // QApplication to exist already.
    static QPlatformAccessibility *accessibility()
    {
        return QGuiApplicationPrivate::platformIntegration()->accessibility();
    }
    static QList<Said> &said()
    {
        // Shared through a function-local static because the handler is a plain function that
        // receives no Announcements object.
        static QList<Said> list;
        return list;
    }
    // Qt calls this synchronously from the widget's own notification, so the name read here is the
    // one in force at that moment. Read after the run, a status label would give just its final
    // text.
    static void record(QAccessibleEvent *event)
    {
        QString spoken;
        // The type decides the cast: a ValueChanged event is a QAccessibleValueChangeEvent and
        // carries the new value itself, so the gauge's figure is taken from it and not from the
        // widget's name.
        if (event->type() == QAccessible::ValueChanged) {
            spoken = static_cast<QAccessibleValueChangeEvent *>(event)->value().toString();
        } else if (QAccessibleInterface *target = event->accessibleInterface()) {
            // Null unless the target is a table cell; other widgets are recorded by their name
            // alone, without a place.
            const QAccessibleTableCellInterface *cell = target->tableCellInterface();
            spoken = cell ? cellSaid(target->text(QAccessible::Name), cell->rowIndex(),
                                     cell->columnIndex())
                          : target->text(QAccessible::Name);
        }
        // For a cell the event's object is still the view, with the cell given as a child of it,
        // which is why the grid's cells are looked up under "wwDBGrid1". An event without an
        // object is kept under an empty name.
        const QObject *object = event->object();
        said().append({event->type(), object ? object->objectName() : QString(), spoken});
    }
    QAccessible::UpdateHandler m_previous = nullptr;
};

QString lastOf(const QStringList &texts)
{
    // An empty string stands for "nothing said yet", so QTRY_COMPARE can keep polling; constLast
    // must not be called on an empty list.
    return texts.isEmpty() ? QString() : texts.constLast();
}

// What is said of the grid's cell at `index`.
QString cellSaid(const QModelIndex &index)
{
    return cellSaid(index.data().toString(), index.row(), index.column());
}

const QStringList &kPeriods = february::kPeriods;

// WindowScenario loads this same list, so finding it unchanged after a run shows that no row was
// stamped.
const QStringList &kSoldBefore = february::kSold;

// Answers the next modal message box by clicking the button with the given
// text, and keeps what the box showed.
class ModalAnswerer : public QObject {
public:
    // Must be created before the click that opens the box: that click returns once the box is
    // closed, and the timer gets its turn inside the box's own event loop.
    explicit ModalAnswerer(QString button) : m_button(std::move(button))
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
        m_timer.start(10);
    }

    // Remains false when no message box came up, so tests check it before trusting the other
    // fields.
    bool answered = false;
    bool buttonEnabled = false;
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;

private:
    void poll()
    {
        // Null also when the modal widget is something other than a QMessageBox; the timer then
        // goes on trying every 10 ms.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Stopped before anything else, so that one answerer deals with one box and poll cannot be
        // entered again while the click is being delivered.
        m_timer.stop();
        answered = true;
        text = box->text();
        title = box->windowTitle();
        icon = box->icon();
        QAbstractButton *target = nullptr;
        // Goes through all the buttons even after a match, because the test compares the complete
        // list of labels.
        for (QAbstractButton *button : box->buttons()) {
            buttons << button->text();
            if (button->text() == m_button)
                target = button;
        }
        // False too when no button bears the wanted text, since target is then null and the rest
        // is not evaluated.
        buttonEnabled = target && target->isEnabled() && box->isEnabled();
        if (buttonEnabled)
            QTest::mouseClick(target, Qt::LeftButton);
        else
            box->done(-1); // so that the test fails instead of hanging
    }

    QString m_button;
    QTimer m_timer;
};

// Answers the next modal message box with a key, as a user without a mouse.
class ModalKeyAnswerer : public QObject {
public:
    explicit ModalKeyAnswerer(Qt::Key key) : m_key(key)
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalKeyAnswerer::poll);
        m_timer.start(10);
    }

    bool answered = false;

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Waits until the box is also the active window; before that, the focus may still be in
        // the window behind it and the key would go astray.
        if (!box || !box->isActiveWindow())
            return;
        m_timer.stop();
        answered = true;
        // The key goes where the focus is, not to a chosen button, so the box's own default button
        // and focus are tested too. The box itself receives it when nothing has the focus.
        QWidget *focus = QApplication::focusWidget();
        // The key may close the box before this returns, so afterwards the pointer is compared
        // with the active modal widget before it is used again.
        QTest::keyClick(focus ? focus : box, m_key);
        // So that the test fails instead of hanging when the key did nothing.
        if (QApplication::activeModalWidget() == box)
            box->done(-1);
    }

    Qt::Key m_key;
    QTimer m_timer;
};

// The databases of an ordinary run on February 2024, reached the way the
// program reaches them at start: aliases, encrypted settings, pathology
// configured from the settings record by the first run.
class WindowScenario {
public:
    // Everything has to be in place when this returns, as the window is opened right after it.
    // With reachablePathology false the rest of the data is the same and just the alias leads
    // nowhere.
    explicit WindowScenario(sqldialect::Engine engine, bool reachablePathology = true,
                            const QStringList &periods = kPeriods)
        : m_start(engine), m_pathology(m_start.site().addPathology())
    {
        // An empty list is allowed and leaves the window's grid without a period to choose.
        m_start.createPeriodes(periods);
        testsupport::SettingsRecord settings;
        settings.pathologie = 2;
        settings.pathoUser = m_pathology.user();
        settings.pathoPassword = m_pathology.password();
        settings.pathoAlias = reachablePathology
                                  ? m_pathology.remote()
                                  : m_start.config().filePath(QStringLiteral("none/patho.sqlite"));
        // On PostgreSQL the alias names a database, not a file, so the missing path chosen above
        // is replaced by the name of a missing database.
        if (!reachablePathology && engine == sqldialect::Engine::Postgresql)
            settings.pathoAlias = QStringLiteral("cfp_no_such_database");
        m_start.createConfigInteg(settings);
        m_start.site().createDepartementTables();
        // Loaded whatever the periods are, so a refused run still has rows it could have wrongly
        // stamped.
        m_start.site().addSoldItems(february::kSold);
        m_pathology.addRequests(february::kRequests);
        m_pathology.addStains(february::kStains);
    }

    // Through a connection of the test's own.
    QStringList soldItems() const { return m_start.site().soldItems(); }

    const QString &pathologyPassword() const { return m_pathology.password(); }
    testsupport::SiteFixture &site() { return m_start.site(); }

private:
    // Must stay declared before m_pathology, which is initialised from it; members are built in
    // the order of declaration.
    starttest::StartFixture m_start;
    PathologyDatabase &m_pathology;
};

} // namespace

class TestCorrectionWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The global table: Qt Test runs each test function once for each of its rows, and the tests
    // read theirs with QFETCH_GLOBAL.
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init();
    void confirmedThroughTheDialog();
    void cancelledThroughTheDialog();
    void errorShownInTheErrorBox();
    void emptyPeriodListRefused();
    void runAfterTheServerEndedTheSessions();
    void missingOdbcDriverSaysWhatToDo();
    void wholeRunFromTheKeyboard_data();
    void wholeRunFromTheKeyboard();

private:
    // The window has to be active, not just visible, for keyboard focus to work. The return type
    // is void because QVERIFY returns without a value.
    static void showWindow(TFCorrectifFacturePatho &window)
    {
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }
};

void TestCorrectionWindow::init()
{
    CFP_REQUIRE_ENGINE();
    // As the window's program does at start.
    userlocale::apply();
    // Qt Test calls init before each test function and data row; an earlier one may have left the
    // static scripted mode on and boxes in the list.
    MessageDialogs::setScripted(false);
    MessageDialogs::clearShown();
}

// Uses the real box, not the scripted one, then runs a second time to show that a repeated
// correction changes nothing.
void TestCorrectionWindow::confirmedThroughTheDialog()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    WindowScenario scenario(engine);
    TFCorrectifFacturePatho window;
    showWindow(window);
    QVERIFY(MessageDialogs::shown().isEmpty());
    QVERIFY(selectInGrid(window, QStringLiteral("2402")));

    // Armed before the click, which does not come back until the run is over; that is why the
    // results can be checked straight after it.
    ModalAnswerer answerer(QStringLiteral("OK"));
    QTest::mouseClick(child<QPushButton>(window, "fcShapeBtn1"), Qt::LeftButton);

    QVERIFY(answerer.answered);
    QVERIFY2(answerer.buttonEnabled,
             "the confirmation must be usable while the window is disabled");
    // The message is the box's text, so if an error box came up instead, the failure shows what it
    // said.
    QVERIFY2(answerer.title == QStringLiteral("Confirmation"), qPrintable(answerer.text));
    QCOMPARE(answerer.icon, QMessageBox::Question);
    QCOMPARE(answerer.buttons, (QStringList{QStringLiteral("OK"), QStringLiteral("Annuler")}));
    // The date is the last day of the chosen month: period 2402 gives 29 February 2024, a leap
    // year, written in the locale that init applied. A carriage return, QChar(13), parts the two
    // sentences.
    QCOMPARE(answerer.text,
             QStringLiteral("Attention cette opération est irréversible.") + QChar(13) +
                 QStringLiteral("Êtes-vous certain de vouloir associer toutes les requêtes "
                                "trouvées dont la date de facturation est null à ") +
                 QLocale().toString(QDate(2024, 2, 29), QLocale::ShortFormat) +
                 QStringLiteral(" ?"));

    QCOMPARE(child<QLabel>(window, "fcLabel3")->text(), kDone);
    QCOMPARE(child<QLabel>(window, "fcLabel2")->text(),
             QStringLiteral("Nombre de requête close trouvée : 2"));
    QCOMPARE(child<QLabel>(window, "fcLabel4")->text(),
             QStringLiteral("Nombre de ligne ajustée : 3"));
    auto *gauge = child<QProgressBar>(window, "GaugeOperation");
    QVERIFY(gauge->isHidden());
    // The gauge counts the requests found, 2, not the 3 lines adjusted.
    QCOMPARE(gauge->maximum(), 2);
    QCOMPARE(gauge->value(), 2);
    QVERIFY(window.isEnabled());
    QTRY_VERIFY(child<QAbstractItemView>(window, "wwDBGrid1")->hasFocus());
    // Boxes really displayed are recorded as well as scripted ones, so the list can be counted
    // here.
    QCOMPARE(MessageDialogs::shown().size(), 1); // the confirmation, no error box
    // The three rows dated 2024-02-29, 012402a, 012402b and 012402e, account for the "3" on
    // fcLabel4; 012402d keeps no date and 012401c has its January one.
    const QStringList stamped{
        QStringLiteral("012401c|A001|2024-01-31"), QStringLiteral("012402a|A001|2024-02-29"),
        QStringLiteral("012402b|A001|2024-02-29"), QStringLiteral("012402d|B001|"),
        QStringLiteral("012402e|C001|2024-02-29")};
    QCOMPARE(scenario.soldItems(), stamped);

    // The run closed the settings table; the next run keeps the pathology
    // configuration the first one made, and finds nothing left to stamp.
    QVERIFY(!window.data().ConfigInteg.active());
    // From here the confirmation is accepted without an answerer. The list of boxes is not
    // cleared, so the second confirmation brings it to 2.
    MessageDialogs::setScripted(true);
    QTest::mouseClick(child<QPushButton>(window, "fcShapeBtn1"), Qt::LeftButton);
    QCOMPARE(MessageDialogs::shown().size(), 2);
    QCOMPARE(MessageDialogs::shown().last().title, QStringLiteral("Confirmation"));
    QCOMPARE(child<QLabel>(window, "fcLabel3")->text(), kDone);
    QCOMPARE(child<QLabel>(window, "fcLabel4")->text(),
             QStringLiteral("Nombre de ligne ajustée : 0"));
    QCOMPARE(scenario.soldItems(), stamped);
}

void TestCorrectionWindow::cancelledThroughTheDialog()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    WindowScenario scenario(engine);
    TFCorrectifFacturePatho window;
    showWindow(window);
    QVERIFY(selectInGrid(window, QStringLiteral("2402")));

    ModalAnswerer answerer(QStringLiteral("Annuler"));
    QTest::mouseClick(child<QPushButton>(window, "fcShapeBtn1"), Qt::LeftButton);

    QVERIFY(answerer.answered);
    QVERIFY(answerer.buttonEnabled);
    QCOMPARE(child<QLabel>(window, "fcLabel3")->text(), kCancelled);
    // The requests are counted before the question is put, so the figure is there even though the
    // user declines.
    QCOMPARE(child<QLabel>(window, "fcLabel2")->text(),
             QStringLiteral("Nombre de requête close trouvée : 2"));
    // No number follows the colon: the run stopped before any line was adjusted.
    QCOMPARE(child<QLabel>(window, "fcLabel4")->text(),
             QStringLiteral("Nombre de ligne ajustée : "));
    QVERIFY(child<QProgressBar>(window, "GaugeOperation")->isHidden());
    QVERIFY(window.isEnabled());
    QCOMPARE(scenario.soldItems(), kSoldBefore);
}

void TestCorrectionWindow::errorShownInTheErrorBox()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    WindowScenario scenario(engine, /*reachablePathology=*/false);
    TFCorrectifFacturePatho window;
    showWindow(window);
    QVERIFY(selectInGrid(window, QStringLiteral("2402")));

    // The error is the first and only box expected; the run fails while connecting and does not
    // get as far as the confirmation.
    MessageDialogs::setScripted(true);
    QTest::mouseClick(child<QPushButton>(window, "fcShapeBtn1"), Qt::LeftButton);

    QCOMPARE(MessageDialogs::shown().size(), 1);
    const MessageDialogs::Shown &box = MessageDialogs::shown().first();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
    // The connection's context, then what the driver said.
    const QString context = QStringLiteral("Connexion à la base de pathologie \"DatabaseMLQV\" "
                                           "impossible : ");
    QVERIFY2(box.text.startsWith(context), qPrintable(box.text));
    // Strictly longer than the context, so the driver's own message must follow it.
    QVERIFY2(box.text.size() > context.size(), qPrintable(box.text));
    // Every fixture login has a password, so this cannot pass by an empty one.
    QVERIFY(!scenario.pathologyPassword().isEmpty());
    QVERIFY(!box.text.contains(scenario.pathologyPassword()));
    // The status stays at the step that failed, which tells the user where the run stopped.
    QCOMPARE(child<QLabel>(window, "fcLabel3")->text(), kOpening);
    QVERIFY(window.isEnabled());
    QTRY_VERIFY(child<QAbstractItemView>(window, "wwDBGrid1")->hasFocus());
    QCOMPARE(scenario.soldItems(), kSoldBefore);
}

void TestCorrectionWindow::emptyPeriodListRefused()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    // No periods at all, hence no selectInGrid before the click.
    WindowScenario scenario(engine, true, QStringList{});
    TFCorrectifFacturePatho window;
    showWindow(window);

    MessageDialogs::setScripted(true);
    QTest::mouseClick(child<QPushButton>(window, "fcShapeBtn1"), Qt::LeftButton);

    QCOMPARE(MessageDialogs::shown().size(), 1);
    const MessageDialogs::Shown &box = MessageDialogs::shown().first();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.text, QStringLiteral("Aucune période sélectionnée : choisissez une période dans "
                                      "la liste avant de lancer l'opération."));
    // Nothing follows the colon, as the refusal comes before the first step is announced.
    QCOMPARE(child<QLabel>(window, "fcLabel3")->text(), QStringLiteral("Opération en cours : "));
    QVERIFY(window.isEnabled());
    QTRY_VERIFY(child<QAbstractItemView>(window, "wwDBGrid1")->hasFocus());
    QCOMPARE(scenario.soldItems(), kSoldBefore);
}

// The period is selected before the sessions are cut, so the run must both reconnect and keep that
// choice. With engines other than PostgreSQL this is an ordinary run.
void TestCorrectionWindow::runAfterTheServerEndedTheSessions()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    WindowScenario scenario(engine);
    TFCorrectifFacturePatho window;
    showWindow(window);
    QVERIFY(selectInGrid(window, QStringLiteral("2402")));
    MessageDialogs::setScripted(true);
    // A restarted server ends the sessions the window holds since its start.
    if (engine == sqldialect::Engine::Postgresql) {
        DataAccess &data = window.data();
        // The names are asked of the window's own connections while these still work; the list is
        // complete when onConnections returns, before the sessions are ended.
        const QStringList databases = data.onConnections([&data] {
            return QStringList{data.AdvantageGeneral.currentDatabase().databaseName(),
                               data.AdvantageDepartement.currentDatabase().databaseName()};
        });
        testsupport::endToolSessions(databases);
    }

    QTest::mouseClick(child<QPushButton>(window, "fcShapeBtn1"), Qt::LeftButton);
    // One box, the confirmation: the lost sessions must not reach the user as an error.
    QCOMPARE(MessageDialogs::shown().size(), 1);
    QCOMPARE(MessageDialogs::shown().first().title, QStringLiteral("Confirmation"));
    QCOMPARE(child<QLabel>(window, "fcLabel3")->text(), kDone);
    QCOMPARE(child<QLabel>(window, "fcLabel4")->text(),
             QStringLiteral("Nombre de ligne ajustée : 3"));
}

// A template naming a driver the machine does not have: the driver
// manager's words, then what to do.
void TestCorrectionWindow::missingOdbcDriverSaysWhatToDo()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    WindowScenario scenario(engine);
    // Written before the window is created, so that the window finds this template; ${remote}
    // stays as it is in the file, a placeholder of the template.
    scenario.site().writeClientIni(
        {{QStringLiteral("pathology.sqlserver"),
          QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver=Pilote Absent;"
                         "Database=${remote}\"\n\n")}});
    TFCorrectifFacturePatho window;
    showWindow(window);
    QVERIFY(selectInGrid(window, QStringLiteral("2402")));
    MessageDialogs::setScripted(true);
    QTest::mouseClick(child<QPushButton>(window, "fcShapeBtn1"), Qt::LeftButton);

    QCOMPARE(MessageDialogs::shown().size(), 1);
    const QString text = MessageDialogs::shown().first().text;
    // The start and the end of the text are compared; the driver manager's words in between are
    // left free, since they depend on the machine.
    QVERIFY2(text.startsWith(QStringLiteral("Connexion à la base de pathologie \"DatabaseMLQV\" "
                                            "impossible : ")),
             qPrintable(text));
    // The advice names the file to look at, so %1 becomes the path of this scenario's own
    // client.ini.
    const QString advice =
        QStringLiteral(" ; le pilote ODBC que nomme le modèle de la section [pathology.sqlserver] "
                       "de %1 n'est pas installé : installez-le, « odbcinst -q -d » liste ceux "
                       "qui le sont.")
            .arg(scenario.site().config().filePath(QStringLiteral("client.ini")));
    QVERIFY2(text.endsWith(advice), qPrintable(text));
    QCOMPARE(scenario.soldItems(), kSoldBefore);
}

void TestCorrectionWindow::wholeRunFromTheKeyboard_data()
{
    // Keys travel as int, a type Qt Test's tables handle directly, and are cast back to Qt::Key
    // when used.
    QTest::addColumn<int>("buttonKey");
    QTest::addColumn<int>("boxKey");
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("Enter on the button, Enter confirms")
        << int(Qt::Key_Return) << int(Qt::Key_Return) << true;
    QTest::newRow("Space on the button, Space on OK confirms")
        << int(Qt::Key_Space) << int(Qt::Key_Space) << true;
    QTest::newRow("Enter on the button, Escape cancels")
        << int(Qt::Key_Return) << int(Qt::Key_Escape) << false;
}

// The whole run with the keyboard alone: Tab from the button to the grid,
// an arrow to February, Ctrl+Tab back to the button, a key to press it and
// one to answer the confirmation; a screen reader is told each change as
// it comes: the grid's current cell, each status, the counts, the gauge.
void TestCorrectionWindow::wholeRunFromTheKeyboard()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(int, buttonKey);
    QFETCH(int, boxKey);
    QFETCH(bool, confirmed);
    WindowScenario scenario(engine);
    TFCorrectifFacturePatho window;
    showWindow(window);
    // Created after the window is shown, so it catches nothing of the opening, and destroyed
    // before the window, so accessibility is switched off while the widgets still exist.
    const Announcements announced;
    auto *button = child<QPushButton>(window, "fcShapeBtn1");
    auto *grid = child<QAbstractItemView>(window, "wwDBGrid1");
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(button));
    QTest::keyClick(button, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(grid));
    // The current record follows the grid's current row: 2401 on entering, 2402 after one arrow
    // down.
    QCOMPARE(window.periods().PeriodesAnnee.asString(), QStringLiteral("2401"));
    // Entering the grid and each arrow announce the cell the keys are on.
    QTRY_COMPARE(lastOf(Announcements::of("wwDBGrid1", QAccessible::Focus)),
                 cellSaid(grid->currentIndex()));
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(window.periods().PeriodesAnnee.asString(), QStringLiteral("2402"));
    // Kept for the last check, where the grid must announce this same cell after the run.
    const QString february = cellSaid(grid->currentIndex());
    QCOMPARE(lastOf(Announcements::of("wwDBGrid1", QAccessible::Focus)), february);
    QTest::keyClick(grid, Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(button));

    ModalKeyAnswerer answerer{Qt::Key(boxKey)};
    // Forgets the moves made so far; the statuses compared below must begin with the run's first.
    Announcements::clear();
    QTest::keyClick(button, Qt::Key(buttonKey));

    QVERIFY(answerer.answered);
    QCOMPARE(MessageDialogs::shown().size(), 1);
    QCOMPARE(MessageDialogs::shown().first().title, QStringLiteral("Confirmation"));
    if (confirmed) {
        QCOMPARE(child<QLabel>(window, "fcLabel3")->text(), kDone);
        QCOMPARE(child<QLabel>(window, "fcLabel4")->text(),
                 QStringLiteral("Nombre de ligne ajustée : 3"));
        QCOMPARE(scenario.soldItems(), february::kSoldAfter);
    } else {
        QCOMPARE(child<QLabel>(window, "fcLabel3")->text(), kCancelled);
        QCOMPARE(scenario.soldItems(), kSoldBefore);
    }
    QVERIFY(window.isEnabled());
    // The keys are the grid's again, on the period of the run, in sight.
    QTRY_VERIFY(grid->hasFocus());
    QCOMPARE(window.periods().PeriodesAnnee.asString(), QStringLiteral("2402"));
    // Filled in by the check with the reason for a failure, for the message.
    QString why;
    QVERIFY2(tooltest::currentRowInSight(window, &why), qPrintable(why));

    // Read out as they came.
    const QStringList statuses = Announcements::of("fcLabel3", QAccessible::NameChanged);
    // The whole sequence is compared, so a step left out, repeated or out of order fails. A
    // cancelled run ends after the second opening status, without the transfer and the update.
    const QStringList expected =
        confirmed
            ? QStringList{kOpening, runtext::kOpening2, runtext::kTransfer, runtext::kUpdate, kDone}
            : QStringList{kOpening, runtext::kOpening2, kCancelled};
    QCOMPARE(statuses, expected);
    QCOMPARE(lastOf(Announcements::of("fcLabel2", QAccessible::NameChanged)), runtext::found(2));
    if (confirmed) {
        QCOMPARE(lastOf(Announcements::of("fcLabel4", QAccessible::NameChanged)),
                 runtext::adjusted(3));
        // Just the last value matters: it must reach 2, the number of requests found. The list is
        // tested for emptiness first because constLast needs an element.
        const QStringList gauge = Announcements::of("GaugeOperation", QAccessible::ValueChanged);
        QVERIFY2(!gauge.isEmpty() && gauge.constLast() == QLatin1String("2"),
                 qPrintable(gauge.join(QLatin1Char(' '))));
    }
    // The grid, given the keys back, announces the run's period.
    QTRY_COMPARE(lastOf(Announcements::of("wwDBGrid1", QAccessible::Focus)), february);
}

int main(int argc, char **argv)
{
    // Called before the QApplication exists, so what it prepares is in place when Qt starts up;
    // QTEST_MAIN would leave no room for this call.
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    TestCorrectionWindow test;
    // The exit code is 0 when all tests passed, otherwise it reflects the number of failures.
    return QTest::qExec(&test, argc, argv);
}

#include "test_correction_window.moc"
