/*
 * Drives the correction window as a user would: a test builds databases, opens the window on them,
 * then reads its controls by object name or sends it keys and clicks. Databases and configuration
 * come first and the window second, because opening it is what reads them and records its start
 * errors. Message boxes are normally scripted, so they land in a process-wide list that tests
 * count, and that list and the scripted switch are reset before a test runs. Global rows repeat
 * the tests per database engine. Where Qt settles something once per process, such as scale,
 * screens or SQL drivers, a test runs this same program again as a child.
 */
#include "app/error_box.h"
#include "app/main_window.h"
#include "app/message_dialogs.h"
#include "app/period_grid.h"
#include "data/common/dates.h"
#include "data/common/user_locale.h"
#include "data/config/client_config.h"
#include "tests/support/engine_rows.h"
#include "tests/support/program_run.h"
#include "tests/support/run_texts.h"
#include "tests/support/silent_server.h"
#include "tests/support/start_fixture.h"
#include "tests/support/testsupport.h"
#include "tests/support/window_harness.h"

#include <memory>
#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QStyle>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using starttest::StartFixture;
using testsupport::SettingsRecord;

namespace {
// The sample has five rows, which the grid shows by start date: 9401, 9912, 0713, 1313, 1401 at
// rows 0 to 4. Many tests below rely on this and write row 2 for 0713, so a change to the sample
// moves those numbers too.
const QStringList &kPeriods = starttest::kSamplePeriods;
using starttest::userDate;

// The databases of a start, then the window on them.
struct Started {
    // Creates no table and leaves the window null. A test can therefore leave one table out, or
    // spoil the configuration, before start(). The helpers that read controls need start() to have
    // run.
    explicit Started(sqldialect::Engine engine) : fixture(engine) {}

    // The normal site: the settings table and the period table. Tests of a failing start call the
    // two fixture functions themselves, to skip one of them or to give it other arguments.
    void createAll(const QStringList &periods = kPeriods)
    {
        fixture.createConfigInteg();
        fixture.createPeriodes(periods);
    }

    // Call it after the tables and configuration files are in place. The reference it returns
    // points into this object and lasts as long as the window held here.
    TFCorrectifFacturePatho &start()
    {
        // The locale is chosen from the environment before the window exists, so the dates in the
        // grid follow what the test has just put in the environment.
        userlocale::apply();
        // Boxes recorded earlier are dropped, so a count taken after start() covers this start
        // alone.
        MessageDialogs::clearShown();
        window = std::make_unique<TFCorrectifFacturePatho>();
        window->show();
        return *window;
    }

    // Dereferences the window, so it is for use after start(). grid() and model() go through it
    // and share that condition.
    template <typename T> T *child(const char *name) const
    {
        return tooltest::child<T>(*window, name);
    }
    PeriodGrid *grid() const { return child<PeriodGrid>("wwDBGrid1"); }
    QAbstractItemModel *model() const { return grid()->model(); }
    // The display texts of one column from top to bottom, in the order the grid shows them. An
    // empty grid gives an empty list.
    QStringList column(int c) const
    {
        // Compared as a whole list, this checks the order and the number of rows at once.
        QStringList texts;
        for (int r = 0; r < model()->rowCount(); ++r)
            texts << model()->index(r, c).data().toString();
        return texts;
    }

    // Declared before the window on purpose: members are destroyed in reverse order, so the window
    // and its open tables go while the fixture's databases still exist.
    StartFixture fixture;
    std::unique_ptr<TFCorrectifFacturePatho> window;
};

// Tells whether exact pixel sizes can be expected. They were specified for Tahoma; with a
// substitute face the tests accept larger sizes. Either the font file or a registered family of
// that name, in whatever case, is enough.
bool wineTahomaPresent()
{
    return QFile::exists(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf")) ||
           QFontDatabase::families().contains(QStringLiteral("Tahoma"), Qt::CaseInsensitive);
}

// The next widget that Tab reaches.
const QWidget *nextTabStop(const QWidget *widget)
{
    // Qt's focus chain is a ring, so the walk comes back to its start and ends. The flag is tested
    // as a bit because policies such as StrongFocus contain TabFocus. Hidden and disabled widgets
    // are passed over, as the Tab key does.
    for (const QWidget *w = widget->nextInFocusChain(); w != widget; w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(widget->window()) && w->isEnabled())
            return w;
    }
    // A full circle without another stop: the widget is its own successor, so the result is not
    // null.
    return widget;
}

// Set in the process that runs without Qt's SQL drivers.
constexpr const char *kWithoutSqlDrivers = "CFP_TEST_WITHOUT_SQL_DRIVERS";

// Sets or unsets environment variables for the life of the object, then
// puts back what was there; the locale is chosen again on either side.
class EnvironmentGuard {
public:
    // A null value in the map unsets the variable, while an empty but non-null one sets it to an
    // empty text. The constructor only changes the environment; Started::start() then chooses the
    // locale from it.
    explicit EnvironmentGuard(const QMap<QByteArray, QByteArray> &values)
    {
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            // The old state is read before the variable is touched. Being set and being set to
            // nothing are told apart, which the text from qgetenv alone would not show reliably.
            m_saved.insert(it.key(), qEnvironmentVariableIsSet(it.key().constData())
                                         ? std::optional(qgetenv(it.key().constData()))
                                         : std::nullopt);
            // isNull and not isEmpty: a default-built QByteArray, as the "unset" cells of the data
            // table are, means removal.
            if (it.value().isNull())
                qunsetenv(it.key().constData());
            else
                qputenv(it.key().constData(), it.value());
        }
    }
    ~EnvironmentGuard()
    {
        for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
            // This tests the optional and not the bytes in it, so a variable that was set to an
            // empty text is put back as such and not removed.
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
        // Comes after the loop, once the old values are back; applied earlier it would choose from
        // the test's environment and leave that locale to the tests that follow.
        userlocale::apply();
    }
    // A copy would put the environment back when it died, in the middle of the original's life,
    // and the original would do it a second time.
    EnvironmentGuard(const EnvironmentGuard &) = delete;
    EnvironmentGuard &operator=(const EnvironmentGuard &) = delete;

private:
    // Keyed by variable name; no value means the variable was not set when the guard was made.
    QMap<QByteArray, std::optional<QByteArray>> m_saved;
};

// Monthly periods from March 2002 on, `count` of them, codes "yymm".
QStringList monthlyPeriods(int count, const QString &last = {})
{
    // With i = 0 the row is "0203|2002-03-01|2002-03-31"; with i = 59, the last of sixty, it is
    // "0702|2007-02-01|2007-02-28". The month part stays within 01 to 12, so no generated code can
    // be 0713.
    QStringList rows;
    for (int i = 0; i < count; ++i) {
        // Counting from the first of the month keeps addMonths from shortening a day. The end date
        // is then the day before the next month's first, which gives February its 28 or 29 days.
        const QDate start = QDate(2002, 3, 1).addMonths(i);
        // Year and month are padded to two digits, so 2002 gives "02" and March "03".
        rows << QStringLiteral("%1%2|%3|%4")
                    .arg(start.year() % 100, 2, 10, QLatin1Char('0'))
                    .arg(start.month(), 2, 10, QLatin1Char('0'))
                    .arg(start.toString(Qt::ISODate),
                         start.addMonths(1).addDays(-1).toString(Qt::ISODate));
    }
    // Appended after the monthly rows whatever its dates. Its place in the grid comes from its
    // start date and not from this position.
    if (!last.isEmpty())
        rows << last;
    return rows;
}

// Waits for the real modal box, records it and clicks the button with that text.
void answerRealBox(const QString &buttonText, MessageDialogs::Shown *seen, int attempts = 200)
{
    // Must be armed before the call that opens the box, since that call blocks in the box's own
    // event loop and the timer fires inside it. The lambda keeps the bare pointer, so `seen` must
    // outlive the timers.
    QTimer::singleShot(10, qApp, [=] {
        // The active modal widget may be of another kind, or there may be none yet; the cast gives
        // null in both cases.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            // Looks again 10 ms later. With the default of 200 there are 201 looks in all, a
            // little over two seconds, after which it gives up and `seen` keeps the values it had.
            if (attempts > 0)
                answerRealBox(buttonText, seen, attempts - 1);
            return;
        }
        seen->icon = box->icon();
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->buttons.clear();
        // The texts are collected in the order the box gives its buttons, and the tests compare
        // that order. The click waits until the loop is over, since it closes the box.
        QAbstractButton *target = nullptr;
        for (QAbstractButton *button : box->buttons()) {
            seen->buttons << button->text();
            if (button->text() == buttonText)
                target = button;
        }
        // Without a button of that text the box is still dismissed. The blocked caller then
        // returns and the test fails on its comparisons instead of hanging.
        if (target)
            target->click();
        else
            box->reject();
    });
}
} // namespace

// Qt Test runs the private slots in the order declared here. A slot whose name ends in _data
// supplies the rows of the slot it is named after, and init() runs before each of those rows. A
// new test needs its declaration in this section to be run.
class TestMainWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Rows added here are global: a test function is repeated for each of them, combined with its
    // own rows. Tests that depend on the database read the current one with QFETCH_GLOBAL.
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init();

    void layoutAtStart();
    void textsFitWhateverTheFace_data();
    void textsFitWhateverTheFace();
    void gridSettings();
    void windowPointerLivesWithTheWindow();
    void centredWhenFirstShown();

    void rowsShownWithTheirYear_data();
    void rowsShownWithTheirYear();
    void startsOnPeriod0713OrTheFirstRow_data();
    void startsOnPeriod0713OrTheFirstRow();
    void gridRowIsThePeriodCursor();
    void enterAndTabMoveBetweenCells();
    void gridRefusesEdits();
    void chosenPeriodInSight_data();
    void chosenPeriodInSight();
    void datesInFrenchWhateverTheLocale_data();
    void datesInFrenchWhateverTheLocale();
    void installedLocaleIsUsedAsItIs_data();
    void installedLocaleIsUsedAsItIs();
    void libraryTellsWhichLocalesAreInstalled();
    void controlsAreNamedForScreenReaders();
    void gridCellsAndGaugeReadOut();
    void keyboardReachesEveryControl();
    void formScrollsOnASmallScreen();
    void readableAtAnyScaleOrScreen_data();
    void readableAtAnyScaleOrScreen();

    void startErrorShowsOneBoxAndAnEmptyGrid_data();
    void startErrorShowsOneBoxAndAnEmptyGrid();
    void periodCodeThatIsNotANumberIsReported_data();
    void periodCodeThatIsNotANumberIsReported();
    void closingClosesBothTables();
    void closingDuringARunIsRefused();

    void errorBoxFullStop_data();
    void errorBoxFullStop();
    void errorBoxIsTheStandardOne();
    void errorBoxKeepsLongPathsWhole();
    void firstStartErrorsSayWhatToDo_data();
    void firstStartErrorsSayWhatToDo();
    void missingSqlDriverSaysWhatToDo();
    void confirmationDialog_data();
    void confirmationDialog();
    void runViewUpdatesTheControls();
    void buttonRunsTheCorrectionAndReportsItsError();
    void windowTurnsWhileAServerIsSilent_data();
    void windowTurnsWhileAServerIsSilent();
};

// A failed QCOMPARE leaves its test at once, perhaps with scripting still turned off. Setting it
// again here keeps the next test from opening a real box that nobody would answer.
void TestMainWindow::init()
{
    CFP_REQUIRE_ENGINE();
    MessageDialogs::setScripted(true);
    MessageDialogs::clearShown();
}

void TestMainWindow::layoutAtStart()
{
    // Tests marked like this name Sqlite themselves in the line below and do not read the global
    // engine row. The others pass that row to Started.
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    QVERIFY(MessageDialogs::shown().isEmpty());

    QCOMPARE(window.windowTitle(), QStringLiteral("Correctif facturation patho-cyto"));
    QVERIFY(window.isEnabled());
    // Holds with a substitute face as well: the window asks for 8 points whatever family it gets.
    QCOMPARE(window.font().pointSize(), 8);
    // With its face the window has its specified client size; without it,
    // it may grow to its texts (textsFitWhateverTheFace).
    if (wineTahomaPresent()) {
        QCOMPARE(QFontInfo(window.font()).family(), QStringLiteral("Tahoma"));
        QCOMPARE(window.form().size(), QSize(374, 533));
    }
    // Equal minimum, maximum and actual sizes mean a form of fixed size, which the user cannot
    // stretch. The same is asked of the window further down, against its own size.
    QCOMPARE(window.form().minimumSize(), window.form().size());
    QCOMPARE(window.form().maximumSize(), window.form().size());
    // The window is the form, where the screen has room for it.
    const QSize room = window.screen()->availableGeometry().size() -
                       (window.frameGeometry().size() - window.size());
    // boundedTo takes the smaller of the two in each direction. With no frame, a form of 374 by
    // 533 keeps its size on an 800 by 600 screen and is held to 320 by 240 on a screen of that
    // size.
    QCOMPARE(window.size(), window.form().size().boundedTo(room));
    QCOMPARE(window.minimumSize(), window.size());
    QCOMPARE(window.maximumSize(), window.size());

    struct Expected {
        const char *name;
        QRect geometry;
        QString text;
    };
    // The blanks at the end of two of the texts belong to them, and one text ends at its colon.
    // The comparison below is exact, so an editor that trims them here breaks the test.
    const QList<Expected> labels{
        {"fcLabel1",
         {39, 31, 296, 13},
         QStringLiteral("Sélectionner la période : (date fin sera la date de facturation)")},
        {"fcLabel3", {41, 440, 103, 13}, QStringLiteral("Opération en cours : ")},
        {"fcLabel2", {41, 481, 163, 13}, QStringLiteral("Nombre de requête close trouvé :")},
        {"fcLabel4", {41, 500, 127, 13}, QStringLiteral("Nombre de ligne ajustée : ")}};
    for (const Expected &e : labels) {
        const QLabel *label = s.child<QLabel>(e.name);
        // The specified size, or what the text needs where that is more.
        QCOMPARE(label->pos(), e.geometry.topLeft());
        // expandedTo takes the larger value in each direction by itself: a specified 296 by 13
        // with a hint of 310 by 12 gives 310 by 13.
        QCOMPARE(label->size(), e.geometry.size().expandedTo(label->sizeHint()));
        QCOMPARE(label->text(), e.text);
        QCOMPARE(label->alignment(), Qt::AlignLeft | Qt::AlignTop);
        QVERIFY(label->isVisible());
    }

    const PeriodGrid *grid = s.grid();
    QCOMPARE(grid->pos(), QPoint(41, 50));
    // The position is fixed; the size may exceed 293 by 336 when the columns need more room for
    // their texts.
    QCOMPARE(grid->size(), QSize(293, 336).expandedTo(grid->minimumSizeHint()));
    QVERIFY(grid->isVisible());

    const auto *button = s.child<QPushButton>("fcShapeBtn1");
    QCOMPARE(button->geometry(), QRect(114, 400, 147, 25));
    QCOMPARE(button->text(), QStringLiteral("Lancer l'opération"));
    QVERIFY(button->isVisible());
    QVERIFY(button->isEnabled());

    const auto *gauge = s.child<QProgressBar>("GaugeOperation");
    QCOMPARE(gauge->geometry(), QRect(39, 457, 316, 18));
    // The gauge has its place from the start but stays hidden until a run calls showGauge().
    QVERIFY(!gauge->isVisible());
    QCOMPARE(gauge->minimum(), 0);
    QCOMPARE(gauge->maximum(), 100);
    QCOMPARE(gauge->value(), 0);
    QVERIFY(gauge->isTextVisible());
    QCOMPARE(gauge->orientation(), Qt::Horizontal);

    // A picture of the window at start, for the documentation.
    if (const QString shot = qEnvironmentVariable("CFP_SCREENSHOT"); !shot.isEmpty())
        QVERIFY(window.grab().save(shot));

    // Tab order: the button first, then the grid; nothing else takes focus.
    QCOMPARE(nextTabStop(button), static_cast<const QWidget *>(grid));
    // Button to grid and grid back to button closes the ring, which proves that no third widget
    // takes Tab. The hidden gauge would be passed over, and the labels are checked by their
    // policy.
    QCOMPARE(nextTabStop(grid), static_cast<const QWidget *>(button));
    for (const char *name : {"fcLabel1", "fcLabel2", "fcLabel3", "fcLabel4"})
        QCOMPARE(s.child<QLabel>(name)->focusPolicy(), Qt::NoFocus);
    // Activation arrives through the event loop some time after show(), so the focus is looked at
    // only once it has come.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QCOMPARE(window.focusWidget(), static_cast<const QWidget *>(button));
}

void TestMainWindow::textsFitWhateverTheFace_data()
{
    // The family is also the switch for the test: when empty, the font is left alone and only the
    // long texts can make the window grow.
    QTest::addColumn<QString>("family"); // empty: the window's own face
    QTest::addColumn<int>("points");
    QTest::newRow("the window's own face") << QString() << 8;
    // Where Tahoma is missing the window falls back to the platform's face.
    QTest::newRow("DejaVu Sans 8 points") << QStringLiteral("DejaVu Sans") << 8;
    // A larger and a wider face than the specified one, to make the controls outgrow their
    // specified sizes.
    QTest::newRow("DejaVu Sans 12 points") << QStringLiteral("DejaVu Sans") << 12;
    QTest::newRow("DejaVu Serif 10 points") << QStringLiteral("DejaVu Serif") << 10;
}

// No text is cut, whatever face the window gets: the controls, the grid's
// columns and the window itself grow past their specified sizes, never below.
void TestMainWindow::textsFitWhateverTheFace()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, family);
    QFETCH(int, points);
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    // Kept so that the end of the test can go back to exactly this font, with its family, size and
    // other attributes.
    const QFont ownFont = window.font();
    // The rectangles of the form's direct children, then the window's own. The same walk at the
    // end gives them in the same order, so the two lists can be compared as they are.
    QList<QRect> atStart;
    for (const QWidget *control : window.form().findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        atStart << control->geometry();
    atStart << window.geometry();
    if (!family.isEmpty()) {
        // Set on the window alone; the controls inherit it, and the layout has to react to the
        // change on a window that is already shown.
        window.setFont(QFont(family, points));
        // QFontInfo gives the face really in use. A family that is not installed would be replaced
        // in silence, and the row would then measure some other font.
        QCOMPARE(QFontInfo(window.font()).family(), family);
    }
    QCOMPARE(window.font().pointSize(), points);

    // The run's longest texts too.
    RunView &view = window;
    // The texts go in through RunView, the interface a run writes to, so the measures below cover
    // the same path as a real run.
    view.statusUpdate(runtext::kUpdate);
    view.setFoundText(runtext::found(12345));
    view.setAdjustedText(runtext::adjusted(67890));

    const QSize client = window.form().size();
    // The specified 374 by 533 is a floor: growing is allowed, shrinking is not. The message gives
    // the measured size because a bare false would not help.
    QVERIFY2(client.width() >= 374 && client.height() >= 533,
             qPrintable(QStringLiteral("%1 by %2").arg(client.width()).arg(client.height())));
    QCOMPARE(window.form().minimumSize(), client);
    QCOMPARE(window.form().maximumSize(), client);
    // The window shows the whole form where the screen has room for it.
    const QSize room = window.screen()->availableGeometry().size() -
                       (window.frameGeometry().size() - window.size());
    QCOMPARE(window.size(), client.boundedTo(room));
    struct Specified {
        const char *name;
        QRect geometry;
    };
    const QList<Specified> controls{
        {"fcLabel1", {39, 31, 296, 13}},      {"fcLabel3", {41, 440, 103, 13}},
        {"fcLabel2", {41, 481, 163, 13}},     {"fcLabel4", {41, 500, 127, 13}},
        {"fcShapeBtn1", {114, 400, 147, 25}}, {"GaugeOperation", {39, 457, 316, 18}},
        {"wwDBGrid1", {41, 50, 293, 336}}};
    // Three things are asked of each control: its top-left corner has not moved, it is no smaller
    // than specified, and it lies wholly inside the form. A control that grew past the form's edge
    // fails the last one.
    for (const Specified &c : controls) {
        const QWidget *control = s.child<QWidget>(c.name);
        const QString what = QStringLiteral("%1 at %2,%3 %4 by %5")
                                 .arg(QLatin1String(c.name))
                                 .arg(control->x())
                                 .arg(control->y())
                                 .arg(control->width())
                                 .arg(control->height());
        QVERIFY2(control->pos() == c.geometry.topLeft(), qPrintable(what));
        QVERIFY2(control->width() >= c.geometry.width() && control->height() >= c.geometry.height(),
                 qPrintable(what));
        QVERIFY2(window.form().rect().contains(control->geometry()), qPrintable(what));
    }
    for (const char *name : {"fcLabel1", "fcLabel2", "fcLabel3", "fcLabel4"}) {
        const QLabel *label = s.child<QLabel>(name);
        const QFontMetrics metrics = label->fontMetrics();
        // Measured with the label's own metrics against the room inside it, since what counts is
        // whether the drawn text fits and not what the label reports as its hint.
        QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->contentsRect().width() &&
                     metrics.height() <= label->contentsRect().height(),
                 qPrintable(QStringLiteral("%1: \"%2\" in %3 by %4")
                                .arg(QLatin1String(name), label->text())
                                .arg(label->width())
                                .arg(label->height())));
    }
    const auto *button = s.child<QPushButton>("fcShapeBtn1");
    // The button is measured against the style's own minimum for its text, because its borders and
    // padding depend on the style.
    QVERIFY(button->width() >= button->minimumSizeHint().width());
    QVERIFY(button->height() >= button->minimumSizeHint().height());
    // The gauge's percentage within its one-pixel frame.
    const auto *gauge = s.child<QProgressBar>("GaugeOperation");
    QVERIFY(gauge->height() >= gauge->fontMetrics().height() + 2);

    // The grid's columns widen to their texts, and the grid to show them all.
    PeriodGrid *grid = s.grid();
    // The header's length is the sum of the column widths. If it fits in the viewport, the columns
    // are in view together without scrolling.
    QVERIFY2(grid->horizontalHeader()->length() <= grid->viewport()->width(),
             qPrintable(QStringLiteral("columns %1 in %2")
                            .arg(grid->horizontalHeader()->length())
                            .arg(grid->viewport()->width())));
    // The bar itself is shown permanently (see gridSettings), so its range is what tells whether
    // there is anything to scroll: a maximum of 0 means there is not.
    QCOMPARE(grid->horizontalScrollBar()->maximum(), 0);
    const QAbstractItemModel *model = s.model();
    QCOMPARE(model->rowCount(), 5);
    const QStyle *style = grid->style();
    // The item view's text margin on either side, and the grid line.
    const int cellMargins =
        2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1) + 1;
    const QHeaderView *titles = grid->horizontalHeader();
    // Titles have a margin of their own, taken from the header's style; it differs from the margin
    // of the cells.
    const int titleMargins = 2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, titles);
    // The least width of each column, in characters: year, period number, start and end. A date
    // such as "01/03/2007" takes the ten characters of its column, and "2007-2008" takes nine.
    const QList<int> characters{10, 4, 10, 10};
    for (int c = 0; c < model->columnCount(); ++c) {
        const int width = grid->columnWidth(c);
        // A column must satisfy three floors at once: its width in characters, its title, and its
        // widest cell. The longest of them decides in a given face.
        QVERIFY(width >= grid->widthForCharacters(characters[c]));
        const QString title = model->headerData(c, Qt::Horizontal).toString();
        QVERIFY2(titles->fontMetrics().horizontalAdvance(title) + titleMargins <= width,
                 qPrintable(QStringLiteral("title \"%1\" in %2").arg(title).arg(width)));
        for (int r = 0; r < model->rowCount(); ++r) {
            const QString text = model->index(r, c).data().toString();
            // The header and the cells may use different fonts, so this line measures with the
            // grid's metrics and the title line above with the header's.
            QVERIFY2(grid->fontMetrics().horizontalAdvance(text) + cellMargins <= width,
                     qPrintable(QStringLiteral("\"%1\" in %2").arg(text).arg(width)));
        }
    }
    for (int r = 0; r < model->rowCount(); ++r)
        QVERIFY(grid->rowHeight(r) >= grid->fontMetrics().height() + 2);

    // Back to its own face and its first texts, the window is as it started.
    window.setFont(ownFont);
    view.statusUpdate(runtext::kStart);
    view.setFoundText(QStringLiteral("Nombre de requête close trouvé :"));
    view.setAdjustedText(runtext::kAdjustedAtStart);
    QList<QRect> atEnd;
    for (const QWidget *control : window.form().findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        atEnd << control->geometry();
    atEnd << window.geometry();
    // Growing must not be one-way. If a control kept the largest size it had reached, the
    // rectangles would differ here although font and texts are the first ones again.
    QCOMPARE(atEnd, atStart);
}

void TestMainWindow::gridSettings()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    s.start();
    PeriodGrid *grid = s.grid();
    QCOMPARE(grid->model()->columnCount(), 4);
    const QStringList titles{QStringLiteral("Année"), QStringLiteral("Pér."),
                             QStringLiteral("Début"), QStringLiteral("Fin")};
    const QList<int> characters{10, 4, 10, 10};
    // Gives a second floor that does not depend on the grid's own calculation: with an average of
    // 5 pixels, ten characters need at least 50.
    const int average = grid->fontMetrics().averageCharWidth();
    for (int c = 0; c < 4; ++c) {
        // Titles are compared by column number, so this also fixes the order of the columns that
        // other tests read by index.
        QCOMPARE(grid->model()->headerData(c, Qt::Horizontal).toString(), titles[c]);
        // The specified width holds with the specified face; another face
        // may need more (textsFitWhateverTheFace).
        QVERIFY(grid->columnWidth(c) >= grid->widthForCharacters(characters[c]));
        if (wineTahomaPresent())
            QCOMPARE(grid->columnWidth(c), grid->widthForCharacters(characters[c]));
        QVERIFY(grid->columnWidth(c) >= characters[c] * average);
        // The title fits in its column.
        QVERIFY(grid->horizontalHeader()->fontMetrics().horizontalAdvance(titles[c]) <
                grid->columnWidth(c));
    }
    QHeaderView *titlesHeader = grid->horizontalHeader();
    QVERIFY(titlesHeader->isVisible());
    QVERIFY(!titlesHeader->sectionsClickable());
    QVERIFY(!titlesHeader->isSortIndicatorShown());
    // Interactive leaves the width to the user, which the end of this test relies on; a stretched
    // or content-sized column would override a dragged width.
    QCOMPARE(titlesHeader->sectionResizeMode(0), QHeaderView::Interactive);
    QCOMPARE(titlesHeader->defaultAlignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    // The row indicator column.
    QVERIFY(grid->verticalHeader()->isVisible());
    QVERIFY(!grid->verticalHeader()->sectionsClickable());
    QVERIFY(grid->showGrid());
    QVERIFY(grid->wordWrap());
    QVERIFY(grid->tabKeyNavigation());
    // With this policy the bar is visible even while the columns fit and there is nothing to
    // scroll, which the next line confirms.
    QCOMPARE(grid->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(grid->horizontalScrollBar()->isVisible());
    QCOMPARE(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(grid->selectionMode(), QAbstractItemView::SingleSelection);
    // A cell's hint is its text.
    const QModelIndex cell = grid->model()->index(2, 2);
    // Row 2 is period 0713 and column 2 its start date. The hint carries the date as the cell
    // writes it, in the user's format, and not the stored form.
    QCOMPARE(cell.data(Qt::ToolTipRole).toString(), userDate("2007-03-01"));

    // The user may widen a column.
    titlesHeader->resizeSection(0, 120);
    // The width stays at what was asked: the automatic widening must not take it back at once.
    QCOMPARE(grid->columnWidth(0), 120);
}

void TestMainWindow::windowPointerLivesWithTheWindow()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    s.start();
    // The global pointer is set by creating the window and nulled by destroying it. Other tests
    // here go through it, and check it for null where the window may still be in the making.
    QCOMPARE(FCorrectifFacturePatho, s.window.get());
    // Destroys the window alone; the databases in the fixture stay until the end of the test.
    s.window.reset();
    QCOMPARE(FCorrectifFacturePatho, nullptr);
}

void TestMainWindow::centredWhenFirstShown()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    const QRect screen = window.screen()->availableGeometry();
    const QPoint offset = window.frameGeometry().center() - screen.center();
    // QRect::center() rounds to whole pixels, so either axis may be one pixel off with a window
    // that is perfectly centred; 1 + 1 gives the 2 allowed here.
    QVERIFY2(offset.manhattanLength() <= 2,
             qPrintable(QStringLiteral("offset %1,%2").arg(offset.x()).arg(offset.y())));
    // Moved by the user, it stays where it was put on the next show.
    window.move(screen.topLeft() + QPoint(5, 5));
    // Hiding and showing is the second show: centring belongs to the first one, and a repeat would
    // undo the user's move.
    window.hide();
    window.show();
    QCOMPARE(window.pos(), screen.topLeft() + QPoint(5, 5));
}

void TestMainWindow::rowsShownWithTheirYear_data()
{
    QTest::addColumn<QString>("annee");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("year");
    QTest::addColumn<QString>("debut");
    // Code, its row by start date, the year text expected and the start date. Code and row are
    // independent: 9401 is first because it starts in 1994. The codes beginning 14 and 94 lie
    // outside the years that get a text, and their cell stays empty.
    const QList<std::tuple<const char *, const char *, int, const char *, const char *>> cases{
        {"code 07 shows 2007-2008", "0713", 2, "2007-2008", "2007-03-01"},
        {"code 99 shows 1999-2000", "9912", 1, "1999-2000", "1999-12-01"},
        {"code 13 shows 2013-2014", "1313", 3, "2013-2014", "2013-03-01"},
        {"code 14 shows no year", "1401", 4, "", "2014-01-01"},
        {"code 94 shows no year", "9401", 0, "", "1994-01-01"}};
    for (const auto &[name, annee, row, year, debut] : cases) {
        QTest::newRow(name) << QString::fromLatin1(annee) << row << QString::fromLatin1(year)
                            << QString::fromLatin1(debut);
    }
}

void TestMainWindow::rowsShownWithTheirYear()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, annee);
    QFETCH(int, row);
    QFETCH(QString, year);
    QFETCH(QString, debut);
    Started s(engine);
    s.createAll();
    s.start();
    QVERIFY(MessageDialogs::shown().isEmpty());
    // The whole list is read whichever case runs; the cases differ in the row they examine.
    QCOMPARE(s.model()->rowCount(), 5);
    // Ascending start dates, whatever the codes.
    QCOMPARE(s.column(2),
             QStringList({userDate("1994-01-01"), userDate("1999-12-01"), userDate("2007-03-01"),
                          userDate("2013-03-01"), userDate("2014-01-01")}));
    // Sorted by code, 0713 would come before 9401. The dates checked above show that this is not
    // what happens.
    const QAbstractItemModel *model = s.model();
    QCOMPARE(model->index(row, 0).data().toString(), year);
    // The second column is the number in the last two digits, without a leading zero: "0713" gives
    // 13 and "1401" gives 1.
    QCOMPARE(model->index(row, 1).data().toString(), QString::number(annee.right(2).toInt()));
    QCOMPARE(model->index(row, 2).data().toString(), userDate(qPrintable(debut)));
    // Moves the cursor of the list, since the field objects read the row the cursor is on. Without
    // it the next line would read 0713 whatever the case.
    s.window->periods().DSPeriodes.setCurrentRow(row);
    QCOMPARE(s.window->periods().PeriodesAnnee.asString(), annee);
}

void TestMainWindow::startsOnPeriod0713OrTheFirstRow_data()
{
    QTest::addColumn<QStringList>("periods");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("annee");
    QTest::addColumn<QDate>("datefin");
    // The end date is part of the case because the label above the grid says it becomes the
    // billing date: the right row with a wrong end date would still be a wrong start.
    QTest::newRow("0713 is current, wherever it sorts")
        << kPeriods << 2 << QStringLiteral("0713") << QDate(2007, 3, 31);
    // "0714" and "1713" are not "0713": the match is exact and whole.
    QTest::newRow("without 0713 the first row is current")
        << QStringList{QStringLiteral("0714|2007-04-01|2007-04-30"),
                       QStringLiteral("0712|2007-02-01|2007-02-28"),
                       QStringLiteral("1713|2017-03-01|2017-03-31")}
        << 0 << QStringLiteral("0712") << QDate(2007, 2, 28);
}

void TestMainWindow::startsOnPeriod0713OrTheFirstRow()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, periods);
    QFETCH(int, row);
    QFETCH(QString, annee);
    QFETCH(QDate, datefin);
    Started s(engine);
    s.createAll(periods);
    s.start();
    QVERIFY(MessageDialogs::shown().isEmpty());
    QCOMPARE(s.grid()->currentIndex().row(), row);
    PeriodList &list = s.window->periods();
    // recNo is compared with the same number as the grid's row, so both count from zero here.
    // Grid, cursor and fields must agree, because a run takes its period from the cursor.
    QCOMPARE(list.Periodes.recNo(), row);
    QCOMPARE(list.PeriodesAnnee.asString(), annee);
    QCOMPARE(list.PeriodesDatefin.asDate(), datefin);
    // The row indicator marks it, and it alone.
    for (int r = 0; r < s.model()->rowCount(); ++r)
        QCOMPARE(s.model()->headerData(r, Qt::Vertical).toString().isEmpty(), r != row);
}

void TestMainWindow::gridRowIsThePeriodCursor()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    s.start();
    PeriodGrid *grid = s.grid();
    PeriodList &periods = s.window->periods();
    // Start from row 2, where the window opens on 0713; Down then leads to row 3, period 1313.
    grid->setFocus();
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(grid->currentIndex().row(), 3);
    QCOMPARE(periods.PeriodesAnnee.asString(), QStringLiteral("1313"));
    QCOMPARE(periods.PeriodesDatefin.asDate(), QDate(2013, 3, 31));
    // The mark has to leave the old row as well as reach the new one.
    QVERIFY(!s.model()->headerData(3, Qt::Vertical).toString().isEmpty());
    QVERIFY(s.model()->headerData(2, Qt::Vertical).toString().isEmpty());

    // visualRect gives viewport coordinates, and an item view receives its mouse events on the
    // viewport. A click sent to the grid itself would be offset by the headers.
    const QRect cell = grid->visualRect(s.model()->index(0, 1));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(periods.PeriodesAnnee.asString(), QStringLiteral("9401"));
    QCOMPARE(periods.PeriodesDatedebut.asDate(), QDate(1994, 1, 1));
}

void TestMainWindow::enterAndTabMoveBetweenCells()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    s.start();
    PeriodGrid *grid = s.grid();
    const QAbstractItemModel *model = s.model();
    grid->setFocus();
    // The list starts on row 2, so the test first moves to row 1. Arriving on row 2 later then
    // proves that the move wrapped from the end of a row.
    grid->setCurrentIndex(model->index(1, 2));
    QTest::keyClick(grid, Qt::Key_Return);
    // The path is (1,2), (1,3), then (2,0) by wrapping, (2,1) with Tab, and back to (2,0) with
    // Shift+Return.
    QCOMPARE(grid->currentIndex(), model->index(1, 3));
    // The Enter key of the number pad is a different key code from Return and carries its own
    // modifier; both must move the cell.
    QTest::keyClick(grid, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(grid->currentIndex(), model->index(2, 0));
    QTest::keyClick(grid, Qt::Key_Tab);
    QCOMPARE(grid->currentIndex(), model->index(2, 1));
    QTest::keyClick(grid, Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(grid->currentIndex(), model->index(2, 0));
    // Moving by cells moves the period too as soon as the row changes, so Tab or Enter in the grid
    // can change what a run will use.
    QCOMPARE(s.window->periods().PeriodesAnnee.asString(), QStringLiteral("0713"));
}

void TestMainWindow::gridRefusesEdits()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    s.start();
    PeriodGrid *grid = s.grid();
    QAbstractItemModel *model = s.model();
    const QModelIndex cell = model->index(2, 0);
    grid->setFocus();
    grid->setCurrentIndex(cell);
    // The usual ways into an editor in turn: F2, typing, a double click, then a direct call to
    // edit().
    QTest::keyClick(grid, Qt::Key_F2);
    QTest::keyClicks(grid, QStringLiteral("99"));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
    // Qt prints this warning when edit() is refused. Announcing it keeps the output quiet and also
    // requires it: Qt Test fails the function if the message does not come.
    QTest::ignoreMessage(QtWarningMsg, "edit: editing failed");
    grid->edit(cell);
    // No editor was opened on the cell.
    QVERIFY(grid->viewport()->findChildren<QLineEdit *>().isEmpty());
    // The first check looks for an editor widget, which an item view creates inside its viewport.
    // This one and the next ask the view itself, and the last ones ask the model, so a write that
    // passes by the view is refused as well.
    QVERIFY(!grid->isPersistentEditorOpen(cell));
    QCOMPARE(grid->indexWidget(cell), nullptr);
    QVERIFY(!(model->flags(cell) & Qt::ItemIsEditable));
    QVERIFY(!model->setData(cell, QStringLiteral("1999-2000")));
    QCOMPARE(cell.data().toString(), QStringLiteral("2007-2008"));
}

void TestMainWindow::chosenPeriodInSight_data()
{
    QTest::addColumn<QStringList>("periods");
    QTest::addColumn<bool>("lastRow");
    // The sixty monthly rows end in February 2007, so a 0713 that starts in March 2007 sorts to
    // row 60, far below the first screenful.
    QTest::newRow("0713 is the last of sixty-one rows")
        << monthlyPeriods(60, QStringLiteral("0713|2007-03-01|2007-03-31")) << true;
    // The same code with dates in 2001 comes before March 2002 and sorts to row 0, although it is
    // again the last row handed over.
    QTest::newRow("0713 is the first of sixty-one rows")
        << monthlyPeriods(60, QStringLiteral("0713|2001-03-01|2001-03-31")) << false;
    QTest::newRow("0713 among five rows") << kPeriods << false;
}

// The period a run will use is in sight at start and after every run,
// however far down the list it sorts.
void TestMainWindow::chosenPeriodInSight()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, periods);
    QFETCH(bool, lastRow);
    Started s(engine);
    s.createAll(periods);
    TFCorrectifFacturePatho &window = s.start();
    QVERIFY(MessageDialogs::shown().isEmpty());
    QCOMPARE(window.periods().PeriodesAnnee.asString(), QStringLiteral("0713"));
    PeriodGrid *grid = s.grid();
    if (lastRow)
        QCOMPARE(grid->currentIndex().row(), int(periods.size()) - 1);
    // Filled in by the check when the row is out of sight, to explain the failure.
    QString why;
    QVERIFY2(tooltest::currentRowInSight(window, &why), qPrintable(why));
    // Its cell is selected too: the grid selects cells, and the row
    // indicator marks the row.
    QVERIFY(grid->selectionModel()->isSelected(grid->currentIndex()));

    // Scrolled away, then a run (which fails here: no SVendus): in sight again.
    grid->scrollToTop();
    // Scrolling to the top takes the row out of sight only in the long list where it is last.
    // Without this check the test could pass there without the grid having scrolled back.
    if (lastRow)
        QVERIFY(!tooltest::currentRowInSight(window));
    // Called directly, so nothing but the run itself can bring the row back into view.
    window.fcShapeBtn1Click();
    QCOMPARE(MessageDialogs::shown().size(), 1);
    QVERIFY2(tooltest::currentRowInSight(window, &why), qPrintable(why));
    QCOMPARE(window.periods().PeriodesAnnee.asString(), QStringLiteral("0713"));
}

void TestMainWindow::datesInFrenchWhateverTheLocale_data()
{
    QTest::addColumn<QByteArray>("lcAll"); // a null value: unset
    QTest::addColumn<QByteArray>("lcTime");
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QString>("shown"); // 1 March 2007
    // Null and not empty, which is what makes EnvironmentGuard remove the variable.
    const QByteArray unset;
    const QString french = QStringLiteral("01/03/2007");
    QTest::newRow("no locale set") << unset << unset << unset << french;
    QTest::newRow("LANG=C") << unset << unset << QByteArray("C") << french;
    QTest::newRow("LANG=C.UTF-8") << unset << unset << QByteArray("C.UTF-8") << french;
    QTest::newRow("LC_ALL=POSIX") << QByteArray("POSIX") << unset << unset << french;
    QTest::newRow("a LANG Qt does not know")
        << unset << unset << QByteArray("xx_YY.UTF-8") << french;
    // The language is a real one here but the locale is not installed, unlike the row above, whose
    // language is unknown. Both end in the French format.
    QTest::newRow("a LANG naming a locale that is not installed")
        << unset << unset << QByteArray("en_ZZ.UTF-8") << french;
    // Order of precedence: LC_ALL before LC_TIME before LANG. Here C wins and falls back to the
    // French format, where the Canadian one would have shown the year first.
    QTest::newRow("LC_ALL=C wins over a French LANG")
        << QByteArray("C") << unset << QByteArray("fr_CA.UTF-8") << french;
    // Canadian French writes its dates year first: the user's own choice.
    QTest::newRow("a French LANG is used as it is")
        << unset << unset << QByteArray("fr_CA.UTF-8") << QStringLiteral("2007-03-01");
    QTest::newRow("a French LC_TIME wins over LANG=C")
        << unset << QByteArray("fr_CA.UTF-8") << QByteArray("C") << QStringLiteral("2007-03-01");
}

// What the grid shows under each environment a workstation may have; no
// box is shown about it.
void TestMainWindow::datesInFrenchWhateverTheLocale()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QByteArray, lcAll);
    QFETCH(QByteArray, lcTime);
    QFETCH(QByteArray, lang);
    QFETCH(QString, shown);
    // Made before the window and therefore destroyed after it, so the environment and locale
    // change back only when the window is gone. LC_MESSAGES is unset in every case, to keep the
    // machine's own setting out.
    const EnvironmentGuard environment(
        {{"LC_ALL", lcAll}, {"LC_TIME", lcTime}, {"LANG", lang}, {"LC_MESSAGES", {}}});
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    s.start();
    QVERIFY(MessageDialogs::shown().isEmpty());
    QCOMPARE(s.model()->index(2, 2).data().toString(), shown);
    // The end date is on the same row and must have the same format as the start date; the
    // expected text is derived from the case's start date.
    QCOMPARE(s.model()->index(2, 3).data().toString(), shown == QLatin1String("2007-03-01")
                                                           ? QStringLiteral("2007-03-31")
                                                           : QStringLiteral("31/03/2007"));
}

void TestMainWindow::installedLocaleIsUsedAsItIs_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("shown"); // 1 March 2007
    // The same American locale appears twice, with the opposite answer on whether it is installed.
    // This shows that the answer, and not the name alone, decides between 3/1/07 and the French
    // form.
    QTest::newRow("an installed American locale")
        << QStringLiteral("en_US.UTF-8") << true << QStringLiteral("3/1/07");
    QTest::newRow("an installed German locale")
        << QStringLiteral("de_DE.UTF-8") << true << QStringLiteral("01.03.07");
    QTest::newRow("the American locale, not installed")
        << QStringLiteral("en_US.UTF-8") << false << QStringLiteral("01/03/2007");
    // Keeps its Belgian form although the lookup would answer no: for a French locale the answer
    // does not matter.
    QTest::newRow("a French locale, not installed")
        << QStringLiteral("fr_BE.UTF-8") << false << QStringLiteral("1/03/07");
}

void TestMainWindow::installedLocaleIsUsedAsItIs()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, lang);
    QFETCH(bool, installed);
    QFETCH(QString, shown);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LANG"), lang);
    QByteArray asked;
    // The lookup is passed in, so the result does not depend on the locales this machine has. The
    // lambda also notes the name asked for, which must be the full name with its encoding, as LANG
    // gives it.
    const QLocale chosen = userlocale::chosen(environment, [&](const QByteArray &name) {
        asked = name;
        return installed;
    });
    QCOMPARE(chosen.toString(QDate(2007, 3, 1), QLocale::ShortFormat), shown);
    // A French one needs no asking.
    if (!lang.startsWith(QLatin1String("fr")))
        QCOMPARE(asked, lang.toLatin1());
}

void TestMainWindow::libraryTellsWhichLocalesAreInstalled()
{
    CFP_ENGINE_INDEPENDENT();
    // Built into the C library on Debian, always there.
    QVERIFY(userlocale::installed("C.UTF-8"));
    QVERIFY(userlocale::installed("POSIX"));
    // Known language with an unknown country, then an unknown language: both must be refused,
    // since the environment tests above count on these names not being installed.
    QVERIFY(!userlocale::installed("en_ZZ.UTF-8"));
    QVERIFY(!userlocale::installed("xx_YY.UTF-8"));
}

// What a screen reader announces of each control.
void TestMainWindow::controlsAreNamedForScreenReaders()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    struct Expected {
        const char *name;
        QAccessible::Role role;
        QString spoken;
    };
    // Trailing blanks are part of the names, as the labels' names are their texts. The grid and
    // the gauge have no text of their own to read out, so theirs are distinct names.
    const QList<Expected> controls{
        {"fcLabel1", QAccessible::StaticText,
         QStringLiteral("Sélectionner la période : (date fin sera la date de facturation)")},
        {"fcLabel3", QAccessible::StaticText, QStringLiteral("Opération en cours : ")},
        {"fcLabel2", QAccessible::StaticText, QStringLiteral("Nombre de requête close trouvé :")},
        {"fcLabel4", QAccessible::StaticText, QStringLiteral("Nombre de ligne ajustée : ")},
        {"fcShapeBtn1", QAccessible::Button, QStringLiteral("Lancer l'opération")},
        {"wwDBGrid1", QAccessible::Table, QStringLiteral("Périodes")},
        {"GaugeOperation", QAccessible::ProgressBar, QStringLiteral("Avancement de l'opération")}};
    for (const Expected &e : controls) {
        QAccessibleInterface *control =
            QAccessible::queryAccessibleInterface(s.child<QWidget>(e.name));
        // The pointer is checked before isValid() is called on it, and the control's name serves
        // as the failure message.
        QVERIFY2(control && control->isValid(), e.name);
        QCOMPARE(control->role(), e.role);
        QCOMPARE(control->text(QAccessible::Name), e.spoken);
    }
    QAccessibleInterface *windowInterface = QAccessible::queryAccessibleInterface(&window);
    // A top-level window is named by its title.
    QVERIFY(windowInterface);
    QCOMPARE(windowInterface->text(QAccessible::Name),
             QStringLiteral("Correctif facturation patho-cyto"));
    // The grid says how to leave it without changing the period.
    QVERIFY(QAccessible::queryAccessibleInterface(s.grid())
                ->text(QAccessible::Description)
                .contains(QLatin1String("Ctrl+Tab")));
    // A status read out as it changes: the label's name follows its text.
    RunView &view = window;
    // Set through RunView as a run does it; the interface is asked for its name again afterwards,
    // so a name fixed at creation would show up here.
    view.statusUpdate(runtext::kUpdate);
    QCOMPARE(
        QAccessible::queryAccessibleInterface(s.child<QLabel>("fcLabel3"))->text(QAccessible::Name),
        runtext::kUpdate);
}

void TestMainWindow::gridCellsAndGaugeReadOut()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(s.grid());
    QAccessibleTableInterface *table = grid->tableInterface();
    // Checked before use, since a widget whose interface is not a table returns null here.
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 5);
    QCOMPARE(table->columnCount(), 4);
    const QStringList titles{QStringLiteral("Année"), QStringLiteral("Pér."),
                             QStringLiteral("Début"), QStringLiteral("Fin")};
    // Row 2 of the sample as it should be read out; the dates follow the user's locale, hence
    // userDate().
    const QStringList row0713{QStringLiteral("2007-2008"), QStringLiteral("13"),
                              userDate("2007-03-01"), userDate("2007-03-31")};
    for (int c = 0; c < 4; ++c) {
        QAccessibleInterface *cell = table->cellAt(2, c);
        QVERIFY(cell);
        QCOMPARE(cell->role(), QAccessible::Cell);
        QCOMPARE(cell->text(QAccessible::Name), row0713[c]);
        const QList<QAccessibleInterface *> headers =
            cell->tableCellInterface()->columnHeaderCells();
        // A single header per cell, so that a reader announces a value with its own column title
        // and nothing else.
        QCOMPARE(headers.size(), 1);
        QCOMPARE(headers.first()->text(QAccessible::Name), titles[c]);
    }
    // The current period's cell is announced as selected, the others not.
    QVERIFY(table->cellAt(2, 0)->state().selected);
    QVERIFY(!table->cellAt(1, 0)->state().selected);

    RunView &view = window;
    // Gives the gauge a range of 0 to 8, then a position of 2. The interface must report these raw
    // numbers and not the percentage that is drawn.
    view.showGauge(8);
    view.setGaugeProgress(2);
    QAccessibleInterface *gauge =
        QAccessible::queryAccessibleInterface(s.child<QProgressBar>("GaugeOperation"));
    QAccessibleValueInterface *value = gauge->valueInterface();
    QVERIFY(value);
    QCOMPARE(value->currentValue().toInt(), 2);
    QCOMPARE(value->minimumValue().toInt(), 0);
    QCOMPARE(value->maximumValue().toInt(), 8);
    view.hideGauge();
    // The interface is the one fetched before hiding: the gauge is hidden and not destroyed, so it
    // can still be asked.
    QVERIFY(gauge->state().invisible);
}

// The order of a run made without a mouse: the button first (tab order
// 0), Tab to the grid, the arrows there, Ctrl+Tab back to the button with
// the period kept; Enter and Space press it (test_correction_window runs
// the whole of it).
void TestMainWindow::keyboardReachesEveryControl()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    // Qt gives the keyboard focus to a widget only in an active window, so the checks on
    // QApplication::focusWidget() need this wait.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto *button = s.child<QPushButton>("fcShapeBtn1");
    PeriodGrid *grid = s.grid();
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(button));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(grid));
    // Up from row 2 leads to 9912; two steps down from there lead past 0713 to 1313. The period
    // has thus been changed from its start value before the focus leaves.
    QTest::keyClick(grid, Qt::Key_Up);
    QCOMPARE(window.periods().PeriodesAnnee.asString(), QStringLiteral("9912"));
    QTest::keyClick(grid, Qt::Key_Down);
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(window.periods().PeriodesAnnee.asString(), QStringLiteral("1313"));
    const QModelIndex chosen = grid->currentIndex();
    // Tab alone moves between cells inside the grid, so Ctrl+Tab is the way out. The chosen cell
    // must stay, or leaving the grid would change the period of the run.
    QTest::keyClick(grid, Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(button));
    QCOMPARE(grid->currentIndex(), chosen);
    QTest::keyClick(button, Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(grid));
    // Qt reports Shift+Tab as Backtab, so the backward way out of the grid is sent in that form.
    // With two stops in the ring, backward also leads to the button.
    QTest::keyClick(grid, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(button));
    QCOMPARE(window.periods().PeriodesAnnee.asString(), QStringLiteral("1313"));

    // Each key presses the button once (the run fails here: no SVendus).
    const QList<std::pair<Qt::Key, Qt::KeyboardModifiers>> presses{
        {Qt::Key_Return, Qt::NoModifier},
        {Qt::Key_Enter, Qt::KeypadModifier},
        {Qt::Key_Space, Qt::NoModifier}};
    int boxes = 0;
    for (const auto &[key, modifiers] : presses) {
        // The run before has moved the focus to the grid, so the button needs it back for the next
        // key.
        button->setFocus();
        QTest::keyClick(button, key, modifiers);
        // The counter goes 1, 2, 3 over the keys: one box more per key shows one press, neither
        // none nor two.
        QCOMPARE(MessageDialogs::shown().size(), ++boxes);
        QCOMPARE(MessageDialogs::shown().last().icon, QMessageBox::Critical);
        // The run gives the keys back to the grid.
        QVERIFY(grid->hasFocus());
    }
    // Other keys do not.
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(button, Qt::Key_A);
    // The count is unchanged after Ctrl+Return and a letter, so neither started a run.
    QCOMPARE(MessageDialogs::shown().size(), boxes);
}

// On a screen smaller than the form the window takes the screen and the
// form scrolls; every control can be brought into sight (the keyboard
// does it as it moves). On a large screen nothing scrolls.
void TestMainWindow::formScrollsOnASmallScreen()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    // Scroll bars and positions are read from here on, so the window has to be laid out on the
    // screen first.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QSize available = window.screen()->availableGeometry().size();
    QVERIFY2(window.frameGeometry().width() <= available.width() &&
                 window.frameGeometry().height() <= available.height(),
             qPrintable(QStringLiteral("%1 by %2 on %3 by %4")
                            .arg(window.frameGeometry().width())
                            .arg(window.frameGeometry().height())
                            .arg(available.width())
                            .arg(available.height())));
    const QWidget &form = window.form();
    auto *scroller = s.child<QScrollArea>("formScroller");
    QCOMPARE(scroller->size(), window.size());
    const QWidget *viewport = scroller->viewport();
    // A bar is visible exactly when the form exceeds the viewport in that direction. The
    // expectation is computed and not written down, so the same test serves large and small
    // screens.
    QCOMPARE(scroller->verticalScrollBar()->isVisible(), form.height() > viewport->height());
    QCOMPARE(scroller->horizontalScrollBar()->isVisible(), form.width() > viewport->width());
    for (QWidget *control : form.findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        // The gauge is hidden outside a run and has nothing to show.
        if (control->isHidden())
            continue;
        // Its top-left and its bottom-right corners, each scrolled to.
        for (const QPoint &corner :
             {control->geometry().topLeft(), control->geometry().bottomRight()}) {
            // The corners are scrolled to one after the other, because a control may be larger
            // than a small viewport and then cannot be seen whole. The margin is one pixel.
            scroller->ensureVisible(corner.x(), corner.y(), 1, 1);
            // Mapping to the viewport takes the current scroll position into account; the corner
            // itself is in the form's coordinates.
            const QPoint shown = form.mapTo(viewport, corner);
            QVERIFY2(viewport->rect().contains(shown),
                     qPrintable(QStringLiteral("%1: %2,%3 in %4 by %5")
                                    .arg(control->objectName())
                                    .arg(shown.x())
                                    .arg(shown.y())
                                    .arg(viewport->width())
                                    .arg(viewport->height())));
        }
    }
    // Ctrl+Tab to the button brings it into sight.
    scroller->ensureVisible(0, 0, 0, 0);
    // The form is back at its top. The button lies 400 pixels down, so on a screen 240 high it is
    // out of sight until the change of focus scrolls to it.
    s.grid()->setFocus();
    QTest::keyClick(s.grid(), Qt::Key_Tab, Qt::ControlModifier);
    auto *button = s.child<QPushButton>("fcShapeBtn1");
    QVERIFY(button->hasFocus());
    // Stricter than the corners above: the button must be visible whole, as it is the control that
    // has just received the focus.
    QVERIFY(
        viewport->rect().contains(QRect(button->mapTo(viewport, QPoint(0, 0)), button->size())));
}

void TestMainWindow::readableAtAnyScaleOrScreen_data()
{
    QTest::addColumn<QByteArray>("scale");
    QTest::addColumn<QSize>("screen"); // empty: the platform's own, 800 by 600
    // Fractional factors are among them because rounding to device pixels can cut a text that fits
    // at a whole factor.
    for (const char *scale : {"1.25", "1.5", "2", "3"}) {
        QTest::newRow(qPrintable(QStringLiteral("QT_SCALE_FACTOR=") + QLatin1String(scale)))
            << QByteArray(scale) << QSize();
    }
    // Smaller than the 374 by 533 form in both directions, so both scroll bars are needed in this
    // run.
    QTest::newRow("a screen of 320 by 240") << QByteArray("1") << QSize(320, 240);
}

// Qt reads the scale factor and the screens once, when the application
// starts: the layout, scrolling and keyboard tests run again in a process
// of their own under each.
void TestMainWindow::readableAtAnyScaleOrScreen()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QByteArray, scale);
    QFETCH(QSize, screen);
    // Starts from the present environment and changes two variables in it, so the child finds its
    // fonts, libraries and servers as this process does.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(scale));
    // Holds the screen description and deletes it with the object, so it has to live until the
    // child has ended.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QString platform = QStringLiteral("offscreen");
    // A default-built QSize is empty, which leaves the offscreen platform its own screen.
    if (!screen.isEmpty()) {
        // Describes one screen for Qt's offscreen platform. The logical DPI equals the base DPI
        // and the pixel ratio is 1, so the size is the one thing that changes.
        QFile config(folder.filePath(QStringLiteral("screens.json")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("{\"screens\": [{\"name\": \"small\", \"x\": 0, \"y\": 0, "
                                    "\"width\": %1, \"height\": %2, \"logicalDpi\": 96, "
                                    "\"logicalBaseDpi\": 96, \"dpr\": 1}]}")
                         .arg(screen.width())
                         .arg(screen.height())
                         .toUtf8());
        // Writes out what is still buffered; the child must find the file complete.
        config.close();
        platform += QStringLiteral(":configfile=") + config.fileName();
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    // This test is not in the list itself, so the child does not start further children.
    const QStringList tests{QStringLiteral("textsFitWhateverTheFace"),
                            QStringLiteral("formScrollsOnASmallScreen"),
                            QStringLiteral("keyboardReachesEveryControl")};
    const testsupport::ProgramRun run =
        testsupport::runProgram(QCoreApplication::applicationFilePath(), tests, {}, environment);
    QVERIFY2(run.exitCode == 0, qPrintable(run.describe()));
    for (const QString &test : tests) {
        // An exit code of 0 is also what skipped tests give, so each name must appear with PASS.
        // The pattern stops after "sqlite" without a closing parenthesis, which lets it match
        // whether or not the row's own name follows the engine.
        QVERIFY2(run.out.contains(QStringLiteral("PASS   : TestMainWindow::%1(sqlite").arg(test)),
                 qPrintable(run.describe()));
    }
}

void TestMainWindow::startErrorShowsOneBoxAndAnEmptyGrid_data()
{
    // `failure` selects what the test spoils, `message` is a part of the box's text, and
    // `settingsOpen` tells how far the start got: true when the settings table had been opened
    // before the failure.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("settingsOpen");
    const auto row = [&](const char *name, const char *failure, const QString &message,
                         bool settingsOpen) {
        QTest::newRow(name) << QString::fromLatin1(failure) << message << settingsOpen;
    };
    row("the settings table is missing", "no settings", QStringLiteral("Configinteg.adt"), false);
    row("the settings password is wrong", "wrong password",
        QStringLiteral("Mot de passe de chiffrement incorrect"), true);
    row("the deployment file is readable by others", "deployment readable",
        QStringLiteral("accessible à d'autres utilisateurs"), true);
    row("the deployment file is missing", "deployment missing",
        QStringLiteral("Fichier des réglages de déploiement introuvable"), true);
    row("the period table is missing", "no periods", QStringLiteral("Periodes.adt"), true);
    // libpq connects on the window's thread: the window appears once the
    // connection timeout has passed.
    row("the department server takes the connection and never answers", "silent BM",
        QStringLiteral("Connexion à la base \"BM\" impossible : le serveur PostgreSQL « "
                       "127.0.0.1:"),
        false);
    row("the general server takes the connection and never answers", "silent Data",
        QStringLiteral("n'a pas répondu dans le délai de connexion de 2 s (clé "
                       "connect_timeout_s de la section [alias.Data]"),
        true);
}

void TestMainWindow::startErrorShowsOneBoxAndAnEmptyGrid()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, failure);
    QFETCH(QString, message);
    QFETCH(bool, settingsOpen);
    Started s(engine);
    // The settings table is left out, or made with another password than the expected one, or made
    // normally. The period table is handled in the same way below.
    if (failure != QLatin1String("no settings"))
        s.fixture.createConfigInteg(SettingsRecord{}, failure == QLatin1String("wrong password")
                                                          ? QStringLiteral("not-the-password")
                                                          : starttest::kConfigIntegPassword);
    if (failure != QLatin1String("no periods"))
        s.fixture.createPeriodes(kPeriods);
    // Adds reading for the group and for others to the owner's rights, which the start must
    // refuse.
    if (failure == QLatin1String("deployment readable"))
        QFile::setPermissions(s.fixture.deploymentFile(), QFile::ReadOwner | QFile::WriteOwner |
                                                              QFile::ReadGroup | QFile::ReadOther);
    if (failure == QLatin1String("deployment missing"))
        QVERIFY(QFile::remove(s.fixture.deploymentFile()));
    std::unique_ptr<testsupport::SilentServer> silent;
    // The case name carries the alias: "silent " has seven characters, so mid(7) turns "silent BM"
    // into "BM".
    if (failure.startsWith(QLatin1String("silent "))) {
        silent = std::make_unique<testsupport::SilentServer>();
        const QString alias = failure.mid(7);
        // Replaces that one alias section by one that leads to the silent server, with a timeout
        // of 2 seconds. The message of the general server's case quotes this number, so the two
        // change together.
        s.fixture.site().writeClientIni(
            {{QStringLiteral("alias.") + alias, silent->aliasSection(alias, 2)}});
    }

    TFCorrectifFacturePatho &window = s.start();
    // One failure gives one box: later steps of the start must not add boxes of their own.
    QCOMPARE(MessageDialogs::shown().size(), 1);
    const MessageDialogs::Shown box = MessageDialogs::shown().first();
    QVERIFY2(box.text.contains(message), qPrintable(box.text));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
    // Neither password may appear in the text, whichever failure is being reported.
    QVERIFY(!box.text.contains(starttest::kConfigIntegPassword));
    QVERIFY(!box.text.contains(starttest::kPathoDefaultPassword));

    // A failed start leaves a window that is shown and usable, with an empty grid and its button
    // enabled. Nothing is half open: the period table is closed in all these cases.
    QVERIFY(window.isVisible());
    QCOMPARE(s.model()->rowCount(), 0);
    QVERIFY(!window.periods().Periodes.active());
    QCOMPARE(window.data().ConfigInteg.active(), settingsOpen);
    QVERIFY(s.child<QPushButton>("fcShapeBtn1")->isEnabled());
    QVERIFY(window.isEnabled());
}

void TestMainWindow::periodCodeThatIsNotANumberIsReported_data()
{
    QTest::addColumn<QStringList>("periods");
    QTest::addColumn<QStringList>("years");
    QTest::addColumn<QString>("current");
    QTest::addColumn<int>("currentRow");
    // Rows are given in date order, and `years` lists the first column in that order. An empty
    // text stands for the row whose code begins with "ab".
    QTest::newRow("the broken row comes first, the list "
                  "still starts on 0713")
        << QStringList{QStringLiteral("ab01|2006-01-01|2006-01-31"),
                       QStringLiteral("0713|2007-03-01|2007-03-31"),
                       QStringLiteral("1313|2013-03-01|2013-03-31")}
        << QStringList{QString(), QStringLiteral("2007-2008"), QStringLiteral("2013-2014")}
        << QStringLiteral("0713") << 1;
    QTest::newRow("the broken row comes after 0713")
        << QStringList{QStringLiteral("0713|2007-03-01|2007-03-31"),
                       QStringLiteral("ab01|2008-01-01|2008-01-31")}
        << QStringList{QStringLiteral("2007-2008"), QString()} << QStringLiteral("0713") << 0;
    // Two things at once: no 0713 to start on, and a broken code further down. The list stays on
    // row 0 and the broken row is still reported.
    QTest::newRow("without 0713 the list stays on its "
                  "first row")
        << QStringList{QStringLiteral("1313|2013-03-01|2013-03-31"),
                       QStringLiteral("ab01|2014-01-01|2014-01-31")}
        << QStringList{QStringLiteral("2013-2014"), QString()} << QStringLiteral("1313") << 0;
}

void TestMainWindow::periodCodeThatIsNotANumberIsReported()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, periods);
    QFETCH(QStringList, years);
    QFETCH(QString, current);
    QFETCH(int, currentRow);
    Started s(engine);
    s.createAll(periods);
    s.start();
    QCOMPARE(MessageDialogs::shown().size(), 1);
    // The text quotes 'ab', the first two characters of "ab01", as these are what is converted for
    // the year. One box is expected, as there is one broken row.
    QCOMPARE(MessageDialogs::shown().first().text,
             QStringLiteral("'ab' n'est pas une valeur entière valide."));
    // Every row that was read is shown, the broken one without its year.
    QCOMPARE(s.column(0), years);
    QCOMPARE(s.window->periods().PeriodesAnnee.asString(), current);
    QCOMPARE(s.grid()->currentIndex().row(), currentRow);
}

void TestMainWindow::closingClosesBothTables()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Started s(engine);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    // Both are open before closing; otherwise the empty list of closings would mean nothing.
    QVERIFY(window.periods().Periodes.active());
    QVERIFY(window.data().ConfigInteg.active());
    QStringList closed;
    // Listening to the close events records the order, which looking at the two tables afterwards
    // could not show.
    connect(&window.periods().Periodes, &TDataSet::afterClose, this,
            [&] { closed << QStringLiteral("Periodes"); });
    connect(&window.data().ConfigInteg, &TDataSet::afterClose, this,
            [&] { closed << QStringLiteral("ConfigInteg"); });
    QVERIFY(window.close());
    // The periods close first and the settings after them, once each.
    QCOMPARE(closed, QStringList({QStringLiteral("Periodes"), QStringLiteral("ConfigInteg")}));
    QVERIFY(!window.isVisible());
    QCOMPARE(s.model()->rowCount(), 0);
    QVERIFY(MessageDialogs::shown().isEmpty());
}

void TestMainWindow::closingDuringARunIsRefused()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Started s(engine);
    s.createAll();
    // An empty table is enough: the run gets past the point where the other tests make it fail,
    // and reaches its status updates with the window at work.
    s.fixture.execDepartement(QStringLiteral("create table SVendus (periodeIntegre varchar(10), "
                                             "DateFacturation date, Requisition varchar(20))"));
    TFCorrectifFacturePatho &window = s.start();
    MessageDialogs::setScripted(true);
    // Delivered at the run's first status update, while it works.
    bool accepted = true;
    // Queued before the run starts and delivered when the run lets messages through. `accepted`
    // starts as true, so the test also fails if the timer does not fire during the run.
    QTimer::singleShot(0, &window, [&] { accepted = window.close(); });
    window.fcShapeBtn1Click();
    MessageDialogs::setScripted(false);
    QVERIFY(!accepted);
    QVERIFY(window.isVisible());
    // A refused close must leave the tables open, since the run is still using them.
    QVERIFY(window.periods().Periodes.active());
    // This run has no pathology server: it ends in the error box, and the
    // window closes normally afterwards.
    QCOMPARE(MessageDialogs::shown().size(), 1);
    // The refusal is tied to the run and ends with it, even when the run ended in an error.
    QVERIFY(window.close());
    QVERIFY(!window.periods().Periodes.active());
}

void TestMainWindow::errorBoxFullStop_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    // The rows together state the rule: the last character alone decides. A letter, accented or
    // not, a digit or a slash gets a full stop; the punctuation marks and the blank tried here do
    // not. A slash counts because a message may end in a path.
    QTest::newRow("a message ending in a letter gets a full stop") << "Table absente"
                                                                   << "Table absente.";
    QTest::newRow("a message ending in a digit gets a full stop") << "Code 7"
                                                                  << "Code 7.";
    QTest::newRow("a message ending in an accented letter gets a full stop") << "Refusé"
                                                                             << "Refusé.";
    QTest::newRow("a message ending in a slash gets a full stop") << "a/"
                                                                  << "a/.";
    QTest::newRow("a message ending in a full stop is kept") << "Fin."
                                                             << "Fin.";
    QTest::newRow("a message ending in a blank is kept") << "Fin "
                                                         << "Fin ";
    QTest::newRow("a message ending in an exclamation mark is kept") << "Fin!"
                                                                     << "Fin!";
    QTest::newRow("a message ending in a closing parenthesis is kept") << "(x)"
                                                                       << "(x)";
    QTest::newRow("a message ending in a comma is kept") << "x,"
                                                         << "x,";
    QTest::newRow("a message ending in a hyphen is kept") << "x-"
                                                          << "x-";
    // There is no last character to look at, and no lone full stop may appear.
    QTest::newRow("an empty message stays empty") << ""
                                                  << "";
}

void TestMainWindow::errorBoxFullStop()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, message);
    QFETCH(QString, shown);
    // The text is checked twice: as the function returns it, and as the box receives it.
    QCOMPARE(ErrorBox::text(message), shown);
    ErrorBox::show(nullptr, message);
    QCOMPARE(MessageDialogs::shown().size(), 1);
    QCOMPARE(MessageDialogs::shown().first().text, shown);
}

void TestMainWindow::errorBoxIsTheStandardOne()
{
    CFP_ENGINE_INDEPENDENT();
    // From here a real QMessageBox opens and blocks in its own event loop, so the answer is armed
    // before show() is called.
    MessageDialogs::setScripted(false);
    MessageDialogs::Shown seen;
    answerRealBox(QStringLiteral("OK"), &seen);
    ErrorBox::show(nullptr, QStringLiteral("Connexion impossible"));
    // Turned back before the checks, since a failing check leaves the function at once.
    MessageDialogs::setScripted(true);
    QCOMPARE(seen.icon, QMessageBox::Critical);
    // The title is the application's name, which Qt takes from the executable when none is set;
    // the next line therefore holds for this program.
    QCOMPARE(seen.title, QCoreApplication::applicationName());
    QCOMPARE(seen.title, QStringLiteral("test_main_window"));
    QCOMPARE(seen.text, QStringLiteral("Connexion impossible."));
    QCOMPARE(seen.buttons, QStringList{QStringLiteral("OK")});
    // A real box is recorded in the list too, so counting works the same with scripting on or off.
    QCOMPARE(MessageDialogs::shown().size(), 1);
}

// A path wider than the box's usual width stays on one line: the box
// grows rather than break it.
void TestMainWindow::errorBoxKeepsLongPathsWhole()
{
    CFP_ENGINE_INDEPENDENT();
    const QFontMetrics metrics(QApplication::font());
    // The path is built from the screen's width and the application's font, so it is wide on any
    // machine. On a screen of 800 pixels it grows until it reaches 533 before the file name is
    // added.
    const int screenWidth = QApplication::primaryScreen()->availableGeometry().width();
    QString path = QStringLiteral("/srv");
    while (metrics.horizontalAdvance(path) < screenWidth * 2 / 3)
        path += QStringLiteral("/dossier-de-configuration");
    path += QStringLiteral("/client.ini");
    const QString message =
        QStringLiteral("Fichier de configuration du client introuvable : %1 ; écrivez-le comme le "
                       "montre la section « client.ini » du README")
            .arg(path);
    MessageDialogs::setScripted(false);
    QStringList cut;
    bool seen = false;
    // This does not use answerRealBox because it has to measure the labels while the box is open.
    QTimer::singleShot(10, qApp, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen = true;
        for (const QLabel *label : box->findChildren<QLabel *>()) {
            // A message box has other labels, such as the one with its icon; the one that carries
            // the message is found by its text.
            if (label->text() != box->text())
                continue;
            const int room = label->contentsRect().width();
            // Lines break at blanks, so a word fits whole when it is no wider than the label. The
            // path holds no blank and counts as one word.
            for (const QString &word : label->text().split(QLatin1Char(' '))) {
                if (label->fontMetrics().horizontalAdvance(word) > room)
                    cut << word;
            }
        }
        box->accept();
    });
    ErrorBox::show(nullptr, message);
    MessageDialogs::setScripted(true);
    // Checked first: without a box nothing was measured, and an empty `cut` would prove nothing.
    QVERIFY(seen);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char(' '))));
}

void TestMainWindow::firstStartErrorsSayWhatToDo_data()
{
    // A failure may exist for one kind of engine only, such as a missing database file or a server
    // that refuses the connection. This column says for which engines a row is meant.
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("begins"); // the message as it always began
    // The path is known only when the fixture exists, so the rows write CLIENT_INI and the test
    // puts the real path in its place.
    QTest::addColumn<QString>("advice"); // how it ends now; CLIENT_INI: that file's path
    const auto row = [](const char *name, testsupport::CaseEngine engine, const char *failure,
                        const QString &begins, const QString &advice) {
        QTest::newRow(name) << engine << QString::fromLatin1(failure) << begins << advice;
    };
    row("no client.ini", testsupport::kEveryEngine, "no client.ini",
        QStringLiteral("Fichier de configuration du client introuvable : "),
        QStringLiteral("CLIENT_INI ; écrivez-le comme le montre la section « client.ini » du "
                       "README, puis vérifiez-le avec « cfp-admin check »."));
    row("no deployment.ini", testsupport::kEveryEngine, "no deployment.ini",
        QStringLiteral("Fichier des réglages de déploiement introuvable : "),
        QStringLiteral("/deployment.ini ; écrivez-le avec « cfp-admin write-deployment »."));
    row("deployment.ini readable by others", testsupport::kEveryEngine, "deployment.ini rights",
        QStringLiteral("Le fichier des réglages de déploiement "),
        QStringLiteral("Réservez-le à son propriétaire (chmod 600)"));
    row("the department alias is not defined", testsupport::kEveryEngine, "no alias BM",
        QStringLiteral("L'alias \"BM\" n'est pas défini dans "),
        QStringLiteral("CLIENT_INI ; ajoutez-y sa section [alias.BM] (README, section « "
                       "client.ini »)"));
    row("the department database file is missing", testsupport::kSqliteCase, "no BM file",
        QStringLiteral("Base de données \"BM\" introuvable : "),
        QStringLiteral("/absent/departement.sqlite ; corrigez la clé path de la section [alias.BM] "
                       "de CLIENT_INI."));
    row("the department server refuses the connection", testsupport::kServerCase,
        "BM server closed", QStringLiteral("Connexion à la base \"BM\" impossible : "),
        QStringLiteral(" ; vérifiez que le serveur est démarré et joignable, les clés service, "
                       "host, port, dbname et user de la section [alias.BM] de CLIENT_INI et le "
                       "fichier .pgpass, puis lancez « cfp-admin check »."));
}

// The messages a new site meets before its first run end with what fixes
// them; the message they began with stays.
void TestMainWindow::firstStartErrorsSayWhatToDo()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, failure);
    QFETCH(QString, begins);
    QFETCH(QString, advice);
    Started s(engine);
    // Replaced throughout the text. The row for a refused connection has the word in the middle,
    // the others mostly at the front.
    advice.replace(QLatin1String("CLIENT_INI"),
                   s.fixture.config().filePath(QStringLiteral("client.ini")));
    // The site is complete at first; then the one thing the case names is spoiled, so the message
    // can have no other cause.
    s.createAll();
    if (failure == QLatin1String("no client.ini"))
        QVERIFY(QFile::remove(s.fixture.config().filePath(QStringLiteral("client.ini"))));
    if (failure == QLatin1String("no deployment.ini"))
        QVERIFY(QFile::remove(s.fixture.deploymentFile()));
    if (failure == QLatin1String("deployment.ini rights"))
        QFile::setPermissions(s.fixture.deploymentFile(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    // An empty text in place of the section takes the alias out of the file.
    if (failure == QLatin1String("no alias BM"))
        s.fixture.site().writeClientIni({{QStringLiteral("alias.BM"), QString()}});
    if (failure == QLatin1String("no BM file")) {
        // The path is relative, while the expected message has a slash before "absent": the
        // message must give the full path, which tells the reader where the file was looked for.
        s.fixture.site().writeClientIni(
            {{QStringLiteral("alias.BM"),
              QStringLiteral("[alias.BM]\nengine=sqlite\npath=absent/departement.sqlite\n\n")}});
    }
    if (failure == QLatin1String("BM server closed")) {
        // A port that was just free: nothing listens there.
        QTcpServer probe;
        // Without a port number the system picks a free one. Closing the probe leaves a port that
        // refuses connections at once, unlike the silent server, which accepts and then keeps
        // quiet.
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        s.fixture.site().writeClientIni(
            {{QStringLiteral("alias.BM"),
              QStringLiteral("[alias.BM]\nengine=postgresql\nhost=127.0.0.1\nport=%1\n"
                             "dbname=cfp\nuser=cfp\n\n")
                  .arg(port)}});
    }
    TFCorrectifFacturePatho &window = s.start();
    QCOMPARE(MessageDialogs::shown().size(), 1);
    const QString shown = MessageDialogs::shown().first().text;
    // Only the beginning and the end are fixed; between them come paths and the words of the
    // server or library, which vary.
    QVERIFY2(shown.startsWith(begins), qPrintable(shown));
    QVERIFY2(shown.endsWith(advice), qPrintable(shown));
    QVERIFY(window.isVisible());
}

// Qt finds its SQL drivers once, in its plugin folders: the window starts
// in a process of its own that has none (see main), on the site this one
// made (XDG_CONFIG_HOME passes on), and meets a missing QSQLITE or QPSQL.
void TestMainWindow::missingSqlDriverSaysWhatToDo()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    // The same function plays both parts. The parent, without the variable, makes the site and
    // starts the child; the child, with it, skips this block and does the checks.
    if (!qEnvironmentVariableIsSet(kWithoutSqlDrivers)) {
        Started s(engine);
        s.createAll();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Set in the child's environment alone, so the present process keeps its drivers for the
        // tests that follow.
        environment.insert(QLatin1String(kWithoutSqlDrivers), QStringLiteral("1"));
        // Qt Test accepts a function name followed by a colon and a row name, so the child runs
        // for this engine and no other.
        const QString function =
            QStringLiteral("missingSqlDriverSaysWhatToDo:") + testsupport::engineName(engine);
        const testsupport::ProgramRun run = testsupport::runProgram(
            QCoreApplication::applicationFilePath(), {function}, {}, environment);
        QVERIFY2(run.exitCode == 0, qPrintable(run.describe()));
        // The child's exit code would also be 0 if the test had been skipped there, hence the
        // search for its PASS line.
        QVERIFY2(run.out.contains(QStringLiteral("PASS   : TestMainWindow::"
                                                 "missingSqlDriverSaysWhatToDo(%1)")
                                      .arg(testsupport::engineName(engine))),
                 qPrintable(run.describe()));
        return;
    }
    // Proves the setting has worked: with a driver present the messages below could not be
    // provoked.
    QVERIFY(QSqlDatabase::drivers().isEmpty());
    userlocale::apply();
    // A window without Started, since creating the databases would itself need the drivers. It
    // finds the parent's site, which exists until the child has ended.
    TFCorrectifFacturePatho window;
    window.show();
    QCOMPARE(MessageDialogs::shown().size(), 1);
    const bool sqlite = engine == sqldialect::Engine::Sqlite;
    // %2 stands twice in the text and arg() fills both places with the package name. Driver and
    // package go together: QSQLITE with the sqlite package, QPSQL with the psql one.
    QCOMPARE(
        MessageDialogs::shown().first().text,
        QStringLiteral("Le pilote Qt SQL %1 n'est pas installé ; installez le paquet %2 (« "
                       "apt-get install %2 », ou « ./run » qui installe ce qui manque)")
            .arg(sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"),
                 sqlite ? QStringLiteral("libqt6sql6-sqlite") : QStringLiteral("libqt6sql6-psql")));
    QVERIFY(window.isVisible());
    QCOMPARE(window.periods().DSPeriodes.rowCount(), 0);
}

void TestMainWindow::confirmationDialog_data()
{
    // The button is given by its text, as answerRealBox looks for it.
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("OK confirms") << "OK" << true;
    QTest::newRow("Annuler cancels") << "Annuler" << false;
}

void TestMainWindow::confirmationDialog()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, button);
    QFETCH(bool, confirmed);
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    // The two sentences are separated by a carriage return alone. The box must receive the text
    // unchanged, which the comparison with seen.text checks.
    const QString question = QStringLiteral("Attention cette opération est irréversible.\r"
                                            "Êtes-vous certain ?");
    // The window has to be active before the box takes that over, so that it can become active
    // again when the box closes.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    MessageDialogs::setScripted(false);
    MessageDialogs::Shown seen;
    // Armed before confirm(), which does not return until the box is answered.
    answerRealBox(button, &seen);
    const bool answer = window.confirm(question);
    MessageDialogs::setScripted(true);
    QCOMPARE(answer, confirmed);
    // Once the box is gone its window is active again, and the grid can take the keys.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.focusGrid();
    QVERIFY(s.grid()->hasFocus());
    QCOMPARE(seen.icon, QMessageBox::Question);
    QCOMPARE(seen.title, QStringLiteral("Confirmation"));
    QCOMPARE(seen.text, question);
    // The order matters: a scripted answer is the index of a button, and the lines below use 0 for
    // OK and 1 for Annuler.
    QCOMPARE(seen.buttons, QStringList({QStringLiteral("OK"), QStringLiteral("Annuler")}));

    // Scripted, the answer is given without a dialog.
    MessageDialogs::setNextAnswer(confirmed ? 0 : 1);
    QCOMPARE(window.confirm(question), confirmed);
    QCOMPARE(MessageDialogs::shown().last().title, QStringLiteral("Confirmation"));
}

void TestMainWindow::runViewUpdatesTheControls()
{
    CFP_ENGINE_INDEPENDENT();
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    RunView &view = window;

    // The status update lets waiting messages through before it returns.
    bool delivered = false;
    // A timer of 0 waits for the event loop to turn. Since the test does not turn it here,
    // `delivered` can become true only inside statusUpdate().
    QTimer::singleShot(0, this, [&] { delivered = true; });
    const QString status = QStringLiteral("Opération en cours : Ouverture de la requête correctif");
    view.statusUpdate(status);
    QVERIFY(delivered);
    auto *label3 = s.child<QLabel>("fcLabel3");
    QCOMPARE(label3->text(), status);
    // The label grows to the right from its fixed corner. Its specified width is 103, which this
    // longer text exceeds.
    QCOMPARE(label3->pos(), QPoint(41, 440));
    QVERIFY(label3->width() >= label3->fontMetrics().horizontalAdvance(status));
    QVERIFY(label3->width() > 103);

    view.setFoundText(QStringLiteral("Nombre de requête close trouvé : 12345"));
    QCOMPARE(s.child<QLabel>("fcLabel2")->text(),
             QStringLiteral("Nombre de requête close trouvé : 12345"));
    view.setAdjustedText(QStringLiteral("Nombre de ligne ajustée : 7"));
    auto *label4 = s.child<QLabel>("fcLabel4");
    QCOMPARE(label4->text(), QStringLiteral("Nombre de ligne ajustée : 7"));
    QVERIFY(label4->width() >= label4->fontMetrics().horizontalAdvance(label4->text()));

    auto *gauge = s.child<QProgressBar>("GaugeOperation");
    // Shows the gauge with a new range and starts it at 0.
    view.showGauge(8);
    QVERIFY(gauge->isVisible());
    QCOMPARE(gauge->maximum(), 8);
    QCOMPARE(gauge->value(), 0);
    view.setGaugeProgress(2);
    // 2 of 8 steps is 25%, and 8 of 8 is 100%: the percentage comes from the range given to
    // showGauge().
    QCOMPARE(gauge->text(), QStringLiteral("25%"));
    view.setGaugeProgress(8);
    QCOMPARE(gauge->text(), QStringLiteral("100%"));
    view.hideGauge();
    QVERIFY(!gauge->isVisible());

    view.setWindowEnabled(false);
    // Read through the global pointer, which points to this same window.
    QVERIFY(!FCorrectifFacturePatho->isEnabled());
    view.setWindowEnabled(true);
    QVERIFY(FCorrectifFacturePatho->isEnabled());

    QVERIFY(QTest::qWaitForWindowActive(&window));
    view.focusGrid();
    QVERIFY(s.grid()->hasFocus());

    // The same proof as for the status update, on the call that does nothing but let messages
    // through.
    bool processed = false;
    QTimer::singleShot(0, this, [&] { processed = true; });
    view.processMessages();
    QVERIFY(processed);
}

void TestMainWindow::buttonRunsTheCorrectionAndReportsItsError()
{
    CFP_ENGINE_INDEPENDENT();
    // No SVendus in the department database: the run fails at its search.
    Started s(sqldialect::Engine::Sqlite);
    s.createAll();
    TFCorrectifFacturePatho &window = s.start();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto *button = s.child<QPushButton>("fcShapeBtn1");
    bool disabledDuringRun = false;
    // The settings table closes in the course of the run, which gives a moment to look at the
    // window while the run is under way. If it did not close, the flag would stay false and the
    // check below would fail.
    connect(&window.data().ConfigInteg, &TDataSet::afterClose, this,
            [&] { disabledDuringRun = !window.isEnabled(); });
    // A real click, so the connection from the button to the run is tested too; other tests call
    // fcShapeBtn1Click() directly.
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(disabledDuringRun);
    QCOMPARE(MessageDialogs::shown().size(), 1);
    QCOMPARE(MessageDialogs::shown().first().icon, QMessageBox::Critical);
    QVERIFY2(MessageDialogs::shown().first().text.contains(QLatin1String("SVendus"),
                                                           Qt::CaseInsensitive),
             qPrintable(MessageDialogs::shown().first().text));
    // The window is enabled again and the grid has the focus although the run failed: the way out
    // through an error restores both.
    QVERIFY(window.isEnabled());
    QVERIFY(s.grid()->hasFocus());
    // The period list stays open on its row.
    QVERIFY(window.periods().Periodes.active());
    QCOMPARE(window.periods().PeriodesAnnee.asString(), QStringLiteral("0713"));
}

void TestMainWindow::windowTurnsWhileAServerIsSilent_data()
{
    // `settingsOpen` is the state expected at the very end, after the failure: true only where the
    // general server is the silent one.
    QTest::addColumn<bool>("duringRun"); // false: at the start
    QTest::addColumn<QString>("alias");
    QTest::addColumn<bool>("settingsOpen");
    const auto row = [&](const char *name, bool duringRun, const char *alias, bool settingsOpen) {
        QTest::newRow(name) << duringRun << QString::fromLatin1(alias) << settingsOpen;
    };
    row("the department server is silent at the start", false, "BM", false);
    row("the general server is silent at the start", false, "Data", true);
    row("the department server is silent when the run connects again", true, "BM", false);
}

// The server takes the connection and never answers, with a connection
// timeout far above the case: the window's loop must turn while the
// connection waits, since it is that loop that takes the connection; the
// case then ends the server, and the failure goes to the error box.
void TestMainWindow::windowTurnsWhileAServerIsSilent()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, duringRun);
    QFETCH(QString, alias);
    QFETCH(bool, settingsOpen);
    Started s(engine);
    s.createAll();
    // Held by pointer so that the timer below can destroy the server in the middle of a connection
    // attempt.
    auto silent = std::make_unique<testsupport::SilentServer>();
    // A timeout of 120 seconds, against 2 in the start-error test: the attempt must end because
    // the server goes away, long before the limit. It is a lambda because the two kinds of case
    // need it at different moments.
    const auto silence = [&] {
        s.fixture.site().writeClientIni(
            {{QStringLiteral("alias.") + alias, silent->aliasSection(alias, 120)}});
    };

    // The first values are those that fail: a watch that never got to its work leaves them, and
    // the checks below report it.
    bool turned = false;
    bool visible = false;
    bool enabled = true;
    bool closed = true;
    int boxesMeanwhile = -1;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        // Waits for the connection to have arrived. After its one piece of work the server is
        // gone, so later ticks stop here as well.
        if (!silent || !silent->hasClient())
            return;
        turned = true;
        // At the start the watch may run while the window is being made, hence the check of the
        // pointer.
        visible = FCorrectifFacturePatho && FCorrectifFacturePatho->isVisible();
        // No box may be up yet, since the attempt is still waiting. Read before the server goes,
        // which is what brings the box.
        boxesMeanwhile = int(MessageDialogs::shown().size());
        if (duringRun) {
            enabled = FCorrectifFacturePatho->isEnabled();
            // Attempted while the run is waiting, when a close has to be refused; the result is
            // judged after the run.
            closed = FCorrectifFacturePatho->close();
        }
        // Ends the connection, so the waiting attempt fails and start() or the run can return.
        silent.reset();
    });
    // With an interval of 0 it fires at each turn of the event loop. It fires only if the code
    // that waits for the server turns that loop.
    watch.start(0);

    // For a failing start the file is changed before the window opens. For a failing run the
    // window first starts normally and the file is changed after, so the run is the first to meet
    // the silent server.
    if (!duringRun)
        silence();
    TFCorrectifFacturePatho &window = s.start();
    if (duringRun) {
        QVERIFY(MessageDialogs::shown().isEmpty());
        silence();
        window.fcShapeBtn1Click();
    }
    // Stopped before the checks, as the timer has nothing left to do once the call has returned.
    watch.stop();

    QVERIFY2(turned, "the window's loop never turned while the server kept the connection");
    QVERIFY(visible);
    QCOMPARE(boxesMeanwhile, 0);
    if (duringRun) {
        QVERIFY2(!enabled, "the run was over");
        QVERIFY2(!closed, "a close during the run must be refused");
    }
    QCOMPARE(MessageDialogs::shown().size(), 1);
    const QString text = MessageDialogs::shown().first().text;
    QVERIFY2(text.startsWith(QStringLiteral("Connexion à la base \"%1\" impossible").arg(alias)),
             qPrintable(text));
    QVERIFY(window.isVisible());
    QVERIFY(window.isEnabled());
    QCOMPARE(window.data().ConfigInteg.active(), settingsOpen);
    // A failed start has opened no periods; a failed run leaves the list as it was, with its five
    // rows.
    QCOMPARE(window.periods().Periodes.active(), duringRun);
    QCOMPARE(s.model()->rowCount(), duringRun ? int(kPeriods.size()) : 0);
    // Once the run is over the window closes.
    QVERIFY(window.close());
}

// Written out in place of Qt Test's own macro because steps must be placed around the
// application's creation. The process is prepared before QApplication. For the child without SQL
// drivers, the library paths are emptied after it: done earlier, the platform plugin could not be
// found either.
int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    // The platform plugin is loaded by now; the SQL drivers, not yet.
    if (qEnvironmentVariableIsSet(kWithoutSqlDrivers))
        QCoreApplication::setLibraryPaths({});
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window.moc"
