#include "bench/window_run.h"

#include "app/main_window.h"
#include "app/message_dialogs.h"
#include "correction/run_status.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/error_of.h"

#include <algorithm>
#include <cstdio>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QVector>
#include <sys/resource.h>

namespace bench {

namespace {

using namespace runstatus;

// The statuses every successful run shows, in this order.
const QList<QString> &expectedStatuses()
{
    static const QList<QString> statuses{kStatusOpening, kStatusOpening2, kStatusTransfer,
                                         kStatusUpdate, kStatusDone};
    return statuses;
}

// The real window, observed through its RunView: each call is stamped on
// the run's clock before the window handles it.
class ObservedWindow : public TFCorrectifFacturePatho {
public:
    explicit ObservedWindow(const QElapsedTimer &clock) : m_clock(clock) {}

    void statusUpdate(const QString &text) override
    {
        if (text == kStatusOpening) {
            // For the parent that holds the pathology database from here.
            std::printf("searching\n");
            std::fflush(stdout);
        }
        statuses.append({text, now()});
        peakKb.append(procStatusKb("VmHWM"));
        passes.append(now());
        TFCorrectifFacturePatho::statusUpdate(text);
    }
    void setFoundText(const QString &text) override
    {
        foundAt = now();
        TFCorrectifFacturePatho::setFoundText(text);
    }
    void processMessages() override
    {
        passes.append(now());
        TFCorrectifFacturePatho::processMessages();
    }

    double statusTime(const QString &text) const
    {
        for (const auto &[status, at] : statuses) {
            if (status == text)
                return at;
        }
        return -1;
    }
    double peakMbAt(const QString &text) const
    {
        for (int i = 0; i < statuses.size(); ++i) {
            if (statuses[i].first == text)
                return double(peakKb[i]) / 1024;
        }
        return -1;
    }

    QVector<QPair<QString, double>> statuses;
    QVector<qint64> peakKb; // the peak so far, at each status

    QVector<double> passes;
    double foundAt = -1;

private:
    double now() const { return double(m_clock.nsecsElapsed()) / 1e6; }
    const QElapsedTimer &m_clock;
};

qint64 trailingNumber(const QString &text)
{
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("(\\d+)\\s*$")).match(text);
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

struct Phase {
    double from;
    double to;
};

// The longest interval between consecutive stamps, counted for the phase it
// overlaps most: a statement that blocks the loop belongs to the phase that
// ran it, even when the last pass before it came from the phase before.
double longestGap(const QVector<double> &stamps, const QVector<Phase> &phases, int phase)
{
    double longest = 0;
    for (int i = 1; i < stamps.size(); ++i) {
        const double a = stamps[i - 1];
        const double b = stamps[i];
        int best = -1;
        double bestOverlap = -1;
        for (int p = 0; p < phases.size(); ++p) {
            const double overlap = std::min(b, phases[p].to) - std::max(a, phases[p].from);
            if (overlap > bestOverlap) {
                bestOverlap = overlap;
                best = p;
            }
        }
        if (phase < 0 || best == phase)
            longest = std::max(longest, b - a);
    }
    return longest;
}

void print(const char *name, double value)
{
    std::printf("%s=%.1f\n", name, value);
}

void print(const char *name, qint64 value)
{
    std::printf("%s=%lld\n", name, static_cast<long long>(value));
}

bool reportErrors()
{
    bool any = false;
    for (const MessageDialogs::Shown &box : MessageDialogs::shown()) {
        if (box.icon == QMessageBox::Critical) {
            std::fprintf(stderr, "error box: %s\n", qPrintable(box.text));
            any = true;
        }
    }
    return any;
}

} // namespace

qint64 procStatusKb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted = QByteArray(key) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(wanted))
            return line.mid(wanted.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int runWindowOnce()
{
    MessageDialogs::setScripted(true);
    QElapsedTimer clock;
    clock.start();
    ObservedWindow window(clock);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) || reportErrors())
        return 2;
    auto *button = window.findChild<QPushButton *>(QStringLiteral("fcShapeBtn1"));
    auto *status = window.findChild<QLabel *>(QStringLiteral("fcLabel3"));
    auto *found = window.findChild<QLabel *>(QStringLiteral("fcLabel2"));
    auto *adjusted = window.findChild<QLabel *>(QStringLiteral("fcLabel4"));
    if (!button || !status || !found || !adjusted) {
        std::fprintf(stderr, "window controls not found\n");
        return 2;
    }
    const qint64 rssBefore = procStatusKb("VmRSS");

    // What the user would see stall: a timer that should fire every 10 ms.
    QVector<double> ticks;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, &ticker,
                     [&] { ticks.append(double(clock.nsecsElapsed()) / 1e6); });

    MessageDialogs::setNextAnswer(0); // OK
    ticker.start();
    const double clicked = double(clock.nsecsElapsed()) / 1e6;
    ticks.append(clicked);
    QTest::mouseClick(button, Qt::LeftButton);
    const double returned = double(clock.nsecsElapsed()) / 1e6;
    ticks.append(returned);
    ticker.stop();
    window.passes.prepend(clicked);
    window.passes.append(returned);

    if (reportErrors())
        return 2;
    if (status->text() != kStatusDone) {
        std::fprintf(stderr, "run ended on \"%s\"\n", qPrintable(status->text()));
        return 2;
    }
    // Every phase's figure hangs on its status: one that never came (its
    // text changed, or the step was left out) makes the run fail, not a
    // figure of nonsense.
    double previous = -1;
    for (const QString &expected : expectedStatuses()) {
        const double at = window.statusTime(expected);
        if (at < 0 || at < previous) {
            std::fprintf(stderr, "the window never showed \"%s\"%s\n", qPrintable(expected),
                         at < 0 ? "" : " in its place");
            return 2;
        }
        previous = at;
    }
    const double opening = window.statusTime(kStatusOpening);
    const double opening2 = window.statusTime(kStatusOpening2);
    const double transfer = window.statusTime(kStatusTransfer);
    const double update = window.statusTime(kStatusUpdate);
    const double done = window.statusTime(kStatusDone);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    print("total_ms", done - clicked);
    print("prelude_ms", opening - clicked);
    print("search1_ms", opening2 - opening);
    print("search2_ms", window.foundAt - opening2);
    print("search_ms", transfer - clicked);
    print("transfer_ms", update - transfer);
    print("update_ms", done - update);
    const QVector<Phase> phases{{clicked, transfer}, {transfer, update}, {update, returned}};
    print("gap_ms", longestGap(ticks, phases, -1));
    print("gap_search_ms", longestGap(ticks, phases, 0));
    print("gap_transfer_ms", longestGap(ticks, phases, 1));
    print("gap_update_ms", longestGap(ticks, phases, 2));
    print("pass_gap_transfer_ms", longestGap(window.passes, phases, 1));
    print("event_passes", qint64(window.passes.size() - 2));
    print("rss_before_mb", double(rssBefore) / 1024);
    // Where the peak was reached: after the searches, after the transfer, at the end.
    print("peak_rss_searched_mb", window.peakMbAt(kStatusTransfer));
    print("peak_rss_transferred_mb", window.peakMbAt(kStatusUpdate));
    // VmHWM counts this program only; ru_maxrss also keeps the peak of the
    // parent's image that this process was forked from.
    const qint64 peakKb = procStatusKb("VmHWM");
    print("peak_rss_mb", double(peakKb >= 0 ? peakKb : usage.ru_maxrss) / 1024);
    // What the transfer left for the update: a sample when nothing was adjusted.
    if (trailingNumber(adjusted->text()) == 0) {
        QStringList rows;
        const QString error =
            testsupport::errorOf([&] { rows = correctiontest::pathoCloseRows(window.data()); });
        if (!error.isEmpty())
            std::fprintf(stderr, "#PathoClose unreadable: %s\n", qPrintable(error));
        for (qsizetype i = 0; i < qMin<qsizetype>(3, rows.size()); ++i) {
            std::fprintf(stderr, "#PathoClose row %lld: \"%s\" (%lld chars)\n",
                         static_cast<long long>(i), qPrintable(rows[i]),
                         static_cast<long long>(rows[i].size()));
        }
    }
    print("found", trailingNumber(found->text()));
    print("adjusted", trailingNumber(adjusted->text()));
    std::fflush(stdout);
    return 0;
}

} // namespace bench
