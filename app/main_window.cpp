#include "app/main_window.h"

#include "app/error_box.h"
#include "app/message_dialogs.h"
#include "correction/journal.h"
#include "data/common/error.h"
#include "ui_main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>

TFCorrectifFacturePatho *FCorrectifFacturePatho = nullptr;

namespace {
QFont windowFont()
{
    static const QString family = [] {
        QString tahoma = QStringLiteral("Tahoma");
        if (QFontDatabase::families().contains(tahoma, Qt::CaseInsensitive))
            return tahoma;
        // Debian's fonts-wine has a Tahoma face that fontconfig does not index.
        const QString wineTahoma = QStringLiteral("/usr/share/wine/fonts/tahoma.ttf");
        if (QFile::exists(wineTahoma)) {
            const int id = QFontDatabase::addApplicationFont(wineTahoma);
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty())
                return families.first();
        }
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    return QFont(family, 8);
}
} // namespace

TFCorrectifFacturePatho::TFCorrectifFacturePatho(QWidget *parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::TFCorrectifFacturePatho>()),
      m_scroller(new QScrollArea(this)), m_form(new QWidget(m_scroller)),
      m_data(DataAccess::Connections::OnOwnThread), m_periods(m_data.AdvantageGeneral),
      m_run(m_data, m_periods.Periodes)
{
    FCorrectifFacturePatho = this;
    setFont(windowFont());
    // The form lies in a frameless scroll area the size of the window: a
    // screen smaller than the form gets scroll bars rather than a window
    // whose bottom is out of reach.
    m_ui->setupUi(m_form);
    setWindowTitle(m_form->windowTitle());
    setAutoFillBackground(m_form->autoFillBackground());
    m_scroller->setObjectName(QStringLiteral("formScroller"));
    m_scroller->setFrameShape(QFrame::NoFrame);
    m_scroller->setFocusPolicy(Qt::NoFocus);
    m_scroller->setWidget(m_form);
    m_scroller->move(0, 0);
    keepSpecifiedSizes();

    PeriodGrid *grid = m_ui->wwDBGrid1;
    grid->setModel(&m_periods.DSPeriodes);
    grid->horizontalHeader()->setSectionsClickable(false);
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    grid->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    grid->verticalHeader()->setSectionsClickable(false);
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->applyColumnWidths();
    connect(
        grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
        [this](const QModelIndex &current) { m_periods.DSPeriodes.setCurrentRow(current.row()); });
    connect(&m_periods.DSPeriodes, &QAbstractItemModel::modelReset, this,
            &TFCorrectifFacturePatho::showCurrentPeriod);
    // After the grid's own handler, which widens its columns to the new rows.
    connect(&m_periods.DSPeriodes, &QAbstractItemModel::modelReset, this,
            &TFCorrectifFacturePatho::fitToTexts);
    connect(m_ui->fcShapeBtn1, &QPushButton::clicked, this,
            &TFCorrectifFacturePatho::fcShapeBtn1Click);
    // Enter as well as Space: a button that is not a dialog's default
    // ignores Enter otherwise, and the run is made from the keyboard too.
    m_ui->fcShapeBtn1->installEventFilter(this);
    nameForScreenReaders();

    // On the screen before the databases answer: FormCreate waits for them
    // with the window turning.
    show();
    FormCreate();
}

TFCorrectifFacturePatho::~TFCorrectifFacturePatho()
{
    // The grid outlives the model it shows otherwise.
    m_ui->wwDBGrid1->setModel(nullptr);
    // Before the data sets go: their statements end on the connections' thread.
    m_data.closeConnections();
    if (FCorrectifFacturePatho == this)
        FCorrectifFacturePatho = nullptr;
}

template <typename Handler> void TFCorrectifFacturePatho::guarded(Handler &&handler)
{
    try {
        handler();
    } catch (const Error &error) {
        ErrorBox::show(isVisible() ? this : nullptr, error.message());
    }
}

void TFCorrectifFacturePatho::FormCreate()
{
    // Meanwhile the window turns: a close or a click is refused until the end.
    m_running = true;
    const auto started = qScopeGuard([this] { m_running = false; });
    guarded([this] {
        m_data.onConnections(
            [this] {
                // The grid reads the list once it is read, on this thread.
                const QSignalBlocker quiet(m_periods.Periodes);
                m_data.openAtStart([this] { m_periods.openAt(DataAccess::startPeriod()); });
                // A replica is told at once, not after a run's searches.
                m_data.AdvantageDepartement.requireWritable();
                // So is a journal that no longer extends what this
                // workstation last saw of it.
                journal::requireWitnessOfDepartement(m_data.AdvantageDepartement);
            },
            [this] { processMessages(); });
    });
    // A calculated-field error leaves the table open without its afterOpen.
    m_periods.DSPeriodes.reload();
    // Grown to its rows' texts: centred again, unless the user moved it.
    if (m_centred && pos() == m_centredAt)
        centre();
    // Once the grid has its final size.
    scrollToCurrentPeriod();
}

void TFCorrectifFacturePatho::FormClose()
{
    guarded([this] {
        m_periods.Periodes.close();
        m_data.ConfigInteg.close();
    });
}

void TFCorrectifFacturePatho::fcShapeBtn1Click()
{
    if (m_running)
        return;
    m_running = true;
    const auto done = qScopeGuard([this] { m_running = false; });
    guarded([this] { m_run.correctBilling(*this); });
}

void TFCorrectifFacturePatho::showCurrentPeriod()
{
    const int row = m_periods.DSPeriodes.currentRow();
    if (row >= 0)
        m_ui->wwDBGrid1->setCurrentIndex(m_periods.DSPeriodes.index(row, 0));
    scrollToCurrentPeriod();
}

void TFCorrectifFacturePatho::scrollToCurrentPeriod()
{
    // The period the run will use stays in sight, however long the list.
    const QModelIndex current = m_ui->wwDBGrid1->currentIndex();
    if (current.isValid())
        m_ui->wwDBGrid1->scrollTo(current, QAbstractItemView::EnsureVisible);
}

void TFCorrectifFacturePatho::nameForScreenReaders()
{
    // The labels and the button are named by their texts; these have none.
    m_ui->wwDBGrid1->setAccessibleName(QStringLiteral("Périodes"));
    m_ui->wwDBGrid1->setAccessibleDescription(
        QStringLiteral("Flèches : choisir la période ; Ctrl+Tab : passer au bouton « %1 »")
            .arg(m_ui->fcShapeBtn1->text()));
    m_ui->fcLabel1->setBuddy(m_ui->wwDBGrid1);
    m_ui->GaugeOperation->setAccessibleName(QStringLiteral("Avancement de l'opération"));
}

bool TFCorrectifFacturePatho::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_ui->fcShapeBtn1 && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && (key->modifiers() & ~Qt::KeypadModifier) == 0) {
            m_ui->fcShapeBtn1->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TFCorrectifFacturePatho::closeEvent(QCloseEvent *event)
{
    // The run and the start let messages through while they work: a close
    // then would close the period list under them, and its end date would
    // read as the zero date.
    if (m_running) {
        event->ignore();
        return;
    }
    FormClose();
    QWidget::closeEvent(event);
}

void TFCorrectifFacturePatho::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The children have their new font by now: Qt updates them first.
    if (event->type() == QEvent::FontChange && !m_specifiedClientSize.isEmpty())
        fitToTexts();
}

QWidget &TFCorrectifFacturePatho::form()
{
    return *m_form;
}

void TFCorrectifFacturePatho::keepSpecifiedSizes()
{
    m_specifiedClientSize = m_form->size();
    QRect bounds;
    for (QWidget *control : m_form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        control->setMinimumSize(control->size());
        bounds |= control->geometry();
    }
    m_edgeMargins =
        QSize(m_form->width() - bounds.right() - 1, m_form->height() - bounds.bottom() - 1);
    fitWindowToForm();
}

void TFCorrectifFacturePatho::fitToTexts()
{
    // A control grows from its top-left corner to what its texts need (its
    // minimum size hint; the grid's shows every column), never below its
    // specified size.
    QRect bounds;
    for (QWidget *control : m_form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        control->resize(control->minimumSize().expandedTo(control->minimumSizeHint()));
        bounds |= control->geometry();
    }
    // The form keeps its specified client area unless a control outgrows it.
    const QSize client = m_specifiedClientSize.expandedTo(
        QSize(bounds.right() + 1, bounds.bottom() + 1) + m_edgeMargins);
    if (client != m_form->minimumSize() || client != m_form->maximumSize())
        m_form->setFixedSize(client);
    fitWindowToForm();
}

void TFCorrectifFacturePatho::fitWindowToForm()
{
    // The window is the form's size, or the screen's where that is less.
    QSize window = m_form->size();
    if (const QScreen *screen = this->screen()) {
        const QSize decoration = isVisible() ? frameGeometry().size() - size() : QSize();
        window = window.boundedTo(screen->availableGeometry().size() - decoration);
    }
    if (window != minimumSize() || window != maximumSize())
        setFixedSize(window);
    m_scroller->resize(window);
}

void TFCorrectifFacturePatho::setLabelText(QLabel *label, const QString &text)
{
    label->setText(text);
    fitToTexts();
}

void TFCorrectifFacturePatho::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Its frame is known now, and its screen.
    fitWindowToForm();
    if (m_centred)
        return;
    m_centred = true;
    centre();
}

void TFCorrectifFacturePatho::centre()
{
    if (const QScreen *screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    m_centredAt = pos();
}

void TFCorrectifFacturePatho::statusUpdate(const QString &text)
{
    setLabelText(m_ui->fcLabel3, text);
    QCoreApplication::processEvents();
}

void TFCorrectifFacturePatho::setFoundText(const QString &text)
{
    setLabelText(m_ui->fcLabel2, text);
}

void TFCorrectifFacturePatho::setAdjustedText(const QString &text)
{
    setLabelText(m_ui->fcLabel4, text);
}

void TFCorrectifFacturePatho::showGauge(int maximum)
{
    // A zero maximum would turn the bar into a busy indicator.
    m_ui->GaugeOperation->setRange(0, qMax(maximum, 1));
    m_ui->GaugeOperation->setValue(0);
    m_ui->GaugeOperation->show();
}

void TFCorrectifFacturePatho::setGaugeProgress(int progress)
{
    m_ui->GaugeOperation->setValue(progress);
}

void TFCorrectifFacturePatho::hideGauge()
{
    m_ui->GaugeOperation->hide();
}

void TFCorrectifFacturePatho::processMessages()
{
    QCoreApplication::processEvents();
}

bool TFCorrectifFacturePatho::confirm(const QString &message)
{
    return MessageDialogs::confirm(this, message);
}

void TFCorrectifFacturePatho::setWindowEnabled(bool enabled)
{
    setEnabled(enabled);
}

void TFCorrectifFacturePatho::focusGrid()
{
    m_ui->wwDBGrid1->setFocus();
    scrollToCurrentPeriod();
}
