/*
 * Draws the PDF report of one journal run on A4 pages: title, facts, lines per period as a table
 * and a bar chart, the list of items and a signing block. writePdf reads the items once for counts
 * and column widths, lays the report out without a painter to learn the page count, then lays it
 * out again drawing and reading the items a second time. The drawing functions share the Sheet's
 * cursor `y`: they ask for room, draw if there is a painter, and move `y` down. That move must be
 * the same in both layouts, or the page total printed in the footers goes wrong.
 */
#include "tools/run_report.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "tools/control_totals.h"
#include "tools/export_file.h"
#include "tools/run_text.h"

#include <algorithm>
#include <functional>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLocale>
#include <QMap>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPen>
#include <QTime>
#include <QTimeZone>

namespace runreport {

namespace {

// Device units are dots at this resolution; lengths below are millimetres
// on an A4 page, 210 by 297.
constexpr int kResolution = 300;
constexpr qreal kPageWidth = 210;
constexpr qreal kMarginLeft = 18;
constexpr qreal kMarginRight = 18;
// Body height follows from these: page 1 runs from 16 to 274 mm, later pages from 25 to 274 mm,
// because the running header takes the first 9 mm under the top margin.
constexpr qreal kMarginTop = 16;
// The body's top after page 1, below the running header.
constexpr qreal kContinuedTop = kMarginTop + 9;
// The body ends above the footer: its rule, the chain line, the page line.
constexpr qreal kFooterRule = 280;
constexpr qreal kBodyBottom = 274;

const QColor kInk(0x1F, 0x29, 0x33);
const QColor kMuted(0x5A, 0x67, 0x73);
const QColor kRule(0xB8, 0xC2, 0xCC);
const QColor kShade(0xEE, 0xF2, 0xF6);
const QColor kHeaderShade(0xDC, 0xE4, 0xEC);
const QColor kBar(0x3E, 0x6A, 0x96);

// Every length goes through here before it reaches the painter. One inch is 25.4 mm, so mm(25.4)
// gives 300 dots and the 210 mm page width about 2480.
qreal mm(qreal millimetres)
{
    return millimetres * kResolution / 25.4;
}

QString timeText(const QTime &time)
{
    return time.toString(QStringLiteral("HH:mm:ss"));
}

// The same moment on this workstation's clock, with its offset.
QString localText(const QDateTime &utc)
{
    const QDateTime local = utc.toLocalTime();
    // Seconds east of UTC, negative to the west. The sign is printed apart, so the hours and
    // minutes come from the absolute value: 19800 s is 330 minutes, printed "+05:30", and -12600 s
    // is 210 minutes, printed "-03:30".
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return QStringLiteral("%1 %2 (heure locale, UTC%3%4:%5)")
        .arg(dates::toListingText(local.date()), timeText(local.time()))
        .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// The report's fonts, built once and shared by both layouts. Sizes are in points, so their extent
// in dots depends on the device they are measured or drawn on.
struct Style {
    QFont title;
    QFont subtitle;
    QFont section;
    QFont group;
    QFont body;
    QFont bold;
    QFont table;
    QFont tableHeader;
    QFont footer;
    QFont mono;

    Style()
    {
        QFont base(QStringLiteral("DejaVu Sans"));
        base.setStyleHint(QFont::SansSerif);
        // Any spacing turns the ligatures off: "fi" stays two letters for
        // whoever copies or searches the text. A tenth of a dot shows not.
        base.setLetterSpacing(QFont::AbsoluteSpacing, 0.1);
        // Works on a copy of `base`, so each font made here keeps the family, the style hint and
        // the letter spacing.
        const auto sized = [&base](qreal points, bool bold) {
            QFont font = base;
            font.setPointSizeF(points);
            font.setBold(bold);
            return font;
        };
        title = sized(17, true);
        subtitle = sized(9.5, false);
        section = sized(11.5, true);
        group = sized(8.5, true);
        body = sized(9, false);
        bold = sized(9, true);
        table = sized(8.5, false);
        tableHeader = sized(8.5, true);
        footer = sized(7.5, false);
        // Not derived from `base`, hence its own style hint and letter spacing.
        mono = QFont(QStringLiteral("DejaVu Sans Mono"));
        mono.setStyleHint(QFont::Monospace);
        mono.setLetterSpacing(QFont::AbsoluteSpacing, 0.1);
        mono.setPointSizeF(7);
    }
};

// The text's width and line height in device units, without a painter.
class Metrics {
public:
    // The device is borrowed and must outlive this object. Measuring against it gives widths at
    // the writer's resolution, so the counting pass finds the same line heights and wraps as the
    // drawing pass.
    explicit Metrics(QPaintDevice *device) : m_device(device) {}
    qreal width(const QFont &font, const QString &text) const
    {
        return QFontMetricsF(font, m_device).horizontalAdvance(text);
    }
    qreal height(const QFont &font) const { return QFontMetricsF(font, m_device).height(); }
    qreal wrappedHeight(const QFont &font, qreal width, const QString &text) const
    {
        // The rectangle is far taller than any page, so only `width` limits the text and the
        // height returned is that of all its wrapped lines.
        return QFontMetricsF(font, m_device)
            .boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, text)
            .height();
    }
    QString elided(const QFont &font, const QString &text, qreal width) const
    {
        // Text that already fits comes back unchanged; otherwise its end gives way to an ellipsis.
        return QFontMetricsF(font, m_device).elidedText(text, Qt::ElideRight, width);
    }

private:
    QPaintDevice *m_device;
};

// The pages as they are filled, top to bottom. Laid out twice: once
// without a painter to count the pages, then drawn with the count known.
class Sheet {
public:
    // A null `painter` makes a counting sheet, for which `pageCount` is not read. With a painter,
    // page 1 gets its footer right here, so the painter must already have begun on the writer.
    Sheet(QPdfWriter &writer, QPainter *painter, const Style &style, const Metrics &metrics,
          const Input &input, int pageCount)
        : m_writer(writer), m_painter(painter), m_style(style), m_metrics(metrics), m_input(input),
          m_pageCount(pageCount)
    {
        decorate();
        y = mm(kMarginTop);
    }

    QPainter *painter() const { return m_painter; }
    int page() const { return m_page; }
    qreal left() const { return mm(kMarginLeft); }
    qreal width() const { return mm(kPageWidth - kMarginLeft - kMarginRight); }
    qreal bottom() const { return mm(kBodyBottom); }
    // An exact fit counts as fitting. With `y` at 270 mm a 3 mm block stays on the page, and a 5
    // mm one does not, the limit being 274 mm.
    bool fits(qreal height) const { return y + height <= bottom(); }
    // A new page unless `height` fits below; true when it started one.
    bool ensure(qreal height)
    {
        // Looks at the room left once. Callers pass the height of what must stay together, and
        // long content asks again row by row.
        if (fits(height))
            return false;
        newPage();
        return true;
    }
    void newPage()
    {
        // The counting pass must not add pages to the document; it only advances the number below.
        if (m_painter)
            m_writer.newPage();
        // Raised before decorate(), which prints this number and draws the running header only
        // when it is above 1.
        ++m_page;
        // Leaves its own pen and font on the painter, so callers set theirs after ensure(), not
        // before.
        decorate();
        y = mm(kContinuedTop);
    }

    // Top of the free room on the current page, in device units. The drawing functions advance it
    // themselves, by the same amount with or without a painter.
    qreal y = 0;

private:
    // The running header after page 1, the footer on every page.
    void decorate() const
    {
        if (!m_painter)
            return;
        QPainter &p = *m_painter;
        const qreal x = left();
        const qreal w = width();
        p.setPen(QPen(kRule, mm(0.25)));
        if (m_page > 1) {
            p.setFont(m_style.footer);
            p.setPen(kMuted);
            p.drawText(QRectF(x, mm(kMarginTop), w, mm(5)), Qt::AlignLeft | Qt::AlignVCenter,
                       QStringLiteral("Rapport de l'opération n° %1 — période %2 (suite)")
                           .arg(m_input.run.id)
                           .arg(m_input.run.facts.annee));
            // Setting the pen from a colour for the text above replaced the rule's pen, so its
            // width has to be set again before the lines.
            p.setPen(QPen(kRule, mm(0.25)));
            p.drawLine(QPointF(x, mm(kMarginTop + 5.5)), QPointF(x + w, mm(kMarginTop + 5.5)));
        }
        p.drawLine(QPointF(x, mm(kFooterRule)), QPointF(x + w, mm(kFooterRule)));
        // In millimetres, unlike `y`. Each chain line takes 4 mm and pushes the page line down:
        // with one chain line, that one sits at 281 mm and the page line at 285 mm.
        qreal line = kFooterRule + 1;
        // The checkpoint's lines, or a journal's head before schema 3.
        const QStringList chainLines = m_input.chainHash.isEmpty()
                                           ? QStringList()
                                           : m_input.chainHash.split(QLatin1Char('\n'));
        // A single line is a bare hash and gets a label in front; several lines are printed as
        // they are. Each is elided to the page's width, since it has just one line of room.
        for (const QString &chainLine : chainLines) {
            p.setPen(kMuted);
            p.setFont(m_style.mono);
            p.drawText(QRectF(x, mm(line), w, mm(4)), Qt::AlignLeft | Qt::AlignVCenter,
                       m_metrics.elided(m_style.mono,
                                        chainLines.size() > 1
                                            ? chainLine
                                            : QStringLiteral("Empreinte du journal : ") + chainLine,
                                        w));
            line += 4;
        }
        p.setFont(m_style.footer);
        p.setPen(kMuted);
        const QDateTime printed = m_input.printedAt;
        p.drawText(QRectF(x, mm(line), w, mm(4)), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Opération n° %1 — édité le %2 à %3 (heure locale) par "
                                  "cfp-admin " CFP_VERSION)
                       .arg(m_input.run.id)
                       .arg(dates::toListingText(printed.date()), timeText(printed.time())));
        p.setFont(m_style.bold);
        p.setPen(kInk);
        // Shares its line with the text on the left: the same rectangle, aligned to the other
        // side.
        p.drawText(QRectF(x, mm(line), w, mm(4)), Qt::AlignRight | Qt::AlignVCenter,
                   QStringLiteral("Page %1 / %2").arg(m_page).arg(m_pageCount));
    }

    // The writer, painter, style, metrics and input are borrowed, so a Sheet must not outlive the
    // writePdf call that owns or receives them.
    QPdfWriter &m_writer;
    QPainter *m_painter;
    const Style &m_style;
    const Metrics &m_metrics;
    const Input &m_input;
    int m_pageCount;
    int m_page = 1;
};

// A table whose header row comes again at the top of each page it runs on.
struct Table {
    // A row should not hold more cells than the header, which sets the number of columns. A column
    // with no entry in `alignment` is aligned left.
    QStringList header;
    QList<QStringList> rows;
    QList<Qt::Alignment> alignment;
    int boldLastRows = 0; // a total
    qreal width = 0;      // 0: the whole width of the page
};

// Each column's width for its widest text, header or cell, as the rows
// are seen one at a time.
class NaturalWidths {
public:
    NaturalWidths(const QStringList &header, const Style &style, const Metrics &metrics)
        : m_style(style), m_metrics(metrics)
    {
        for (const QString &title : header)
            m_widths << metrics.width(style.tableHeader, title) + 2 * kPadding;
    }
    void add(const QStringList &row)
    {
        // Cells beyond the header's columns are ignored, and a shorter row leaves the other
        // columns as they were.
        for (qsizetype c = 0; c < row.size() && c < m_widths.size(); ++c)
            m_widths[c] =
                std::max(m_widths[c], m_metrics.width(m_style.table, row[c]) + 2 * kPadding);
    }
    const QList<qreal> &widths() const { return m_widths; }

private:
    // The same 2.2 mm as in TableRows::drawRow, which takes it off both sides of a cell. If the
    // two drift apart, text measured to fit gets cut or columns grow too wide.
    static inline const qreal kPadding = mm(2.2);
    const Style &m_style;
    const Metrics &m_metrics;
    QList<qreal> m_widths;
};

// The natural widths brought to the table's width `total`.
QList<qreal> fitted(QList<qreal> natural, qreal total)
{
    qreal sum = 0;
    for (const qreal w : std::as_const(natural))
        sum += w;
    // For example widths 30 and 50 in a total of 100 leave 20, so each column gains 10 and they
    // become 40 and 60.
    if (sum <= total) {
        // The room left goes to every column alike.
        const qreal extra = (total - sum) / qreal(natural.size());
        for (qreal &w : natural)
            w += extra;
        return natural;
    }
    // Too wide: the columns wider than an even share give up the excess, in
    // proportion; their text is cut with an ellipsis.
    const qreal share = total / qreal(natural.size());
    qreal narrow = 0;
    qreal wide = 0;
    for (const qreal w : std::as_const(natural))
        (w <= share ? narrow : wide) += w;
    // Narrow columns keep their width and the wide ones share the rest. With 20, 30 and 100 in a
    // total of 100, the even share is 33.3, narrow is 50 and wide is 100, so the scale is 0.5 and
    // the widths become 20, 30 and 50. `wide` cannot be zero here: a sum above the total means at
    // least one column exceeds the share.
    const qreal scale = (total - narrow) / wide;
    for (qreal &w : natural) {
        if (w > share)
            w *= scale;
    }
    return natural;
}

// The rows of a table drawn one after the other, the header first and
// again on each new page. Without a painter only the room is taken.
class TableRows {
public:
    TableRows(Sheet &sheet, const Style &style, const Metrics &metrics, QStringList header,
              QList<Qt::Alignment> alignment, QList<qreal> widths, qreal total)
        : m_sheet(sheet), m_style(style), m_metrics(metrics), m_header(std::move(header)),
          m_alignment(std::move(alignment)), m_widths(std::move(widths)), m_total(total),
          m_rowHeight(metrics.height(style.table) * 1.6)
    {
        // The header with at least one row under it.
        m_sheet.ensure(2 * m_rowHeight);
        // The header is drawn on construction, so create this object only once the section title
        // above it has been placed.
        drawRow(m_header, m_style.tableHeader, kHeaderShade, true);
    }
    // The row numbered `index` from 0; `cells` are read only when drawn.
    void add(qsizetype index, const QStringList &cells, bool isTotal)
    {
        // A new page starts with the header, and the row follows without another check. The
        // constructor made the same provision for the first row.
        if (m_sheet.ensure(m_rowHeight))
            drawRow(m_header, m_style.tableHeader, kHeaderShade, true);
        // The shade follows the row's index and not its place on the page, so the alternation
        // carries on across page breaks. A total is bold, unshaded and closed by the darker rule;
        // the invalid QColor() stands for no fill.
        drawRow(cells, isTotal ? m_style.tableHeader : m_style.table,
                !isTotal && index % 2 == 1 ? kShade : QColor(), isTotal);
    }

private:
    // Each row is one line high whatever its text, which is why the counting pass can give empty
    // cells and still take the right room. When drawing, `m_widths` needs an entry for each cell.
    void drawRow(const QStringList &cells, const QFont &font, const QColor &shade, bool header)
    {
        const qreal padding = mm(2.2);
        if (QPainter *p = m_sheet.painter()) {
            const QRectF band(m_sheet.left(), m_sheet.y, m_total, m_rowHeight);
            if (shade.isValid())
                p->fillRect(band, shade);
            p->setFont(font);
            p->setPen(kInk);
            qreal x = m_sheet.left();
            for (qsizetype c = 0; c < cells.size(); ++c) {
                const QRectF cell(x + padding, m_sheet.y, m_widths[c] - 2 * padding, m_rowHeight);
                const Qt::Alignment align = c < m_alignment.size() ? m_alignment[c] : Qt::AlignLeft;
                // Cut to the cell's inner width, so a long value cannot run into the next column.
                p->drawText(cell, int(align | Qt::AlignVCenter),
                            m_metrics.elided(font, cells[c], cell.width()));
                x += m_widths[c];
            }
            p->setPen(QPen(header ? kInk : kRule, mm(header ? 0.3 : 0.15)));
            p->drawLine(QPointF(m_sheet.left(), m_sheet.y + m_rowHeight),
                        QPointF(m_sheet.left() + m_total, m_sheet.y + m_rowHeight));
        }
        // Outside the painter's block, so that both passes move down alike.
        m_sheet.y += m_rowHeight;
    }

    Sheet &m_sheet;
    const Style &m_style;
    const Metrics &m_metrics;
    QStringList m_header;
    QList<Qt::Alignment> m_alignment;
    QList<qreal> m_widths;
    qreal m_total;
    qreal m_rowHeight;
};

void drawTable(Sheet &sheet, const Style &style, const Metrics &metrics, const Table &table)
{
    // The rows are all at hand here, so they are walked twice: once for the widths, then to be
    // drawn.
    const qreal total = table.width > 0 ? table.width : sheet.width();
    NaturalWidths natural(table.header, style, metrics);
    for (const QStringList &row : table.rows)
        natural.add(row);
    TableRows rows(sheet, style, metrics, table.header, table.alignment,
                   fitted(natural.widths(), total), total);
    for (qsizetype r = 0; r < table.rows.size(); ++r)
        rows.add(r, table.rows[r], r >= table.rows.size() - table.boldLastRows);
}

void drawSection(Sheet &sheet, const Style &style, const Metrics &metrics, const QString &title,
                 qreal keepWithNext)
{
    // `keepWithNext` is the height of what must follow the title on the same page, such as a
    // table's header and first row. Without it a title could end up alone at the bottom of a page.
    const qreal height = metrics.height(style.section) * 1.5;
    sheet.ensure(mm(5) + height + keepWithNext);
    // Added after ensure(), so the gap also appears when the section opens a new page.
    sheet.y += mm(5);
    if (QPainter *p = sheet.painter()) {
        p->setFont(style.section);
        p->setPen(kInk);
        p->drawText(QRectF(sheet.left(), sheet.y, sheet.width(), height),
                    Qt::AlignLeft | Qt::AlignVCenter, title);
    }
    sheet.y += height + mm(1);
}

void drawTitle(Sheet &sheet, const Style &style, const Metrics &metrics, const Input &input)
{
    // Asks for no room, because layOut calls it first, on an empty page 1.
    const qreal titleHeight = metrics.height(style.title) * 1.3;
    const qreal subtitleHeight = metrics.height(style.subtitle) * 1.4;
    if (QPainter *p = sheet.painter()) {
        p->setPen(kInk);
        p->setFont(style.title);
        p->drawText(QRectF(sheet.left(), sheet.y, sheet.width(), titleHeight),
                    Qt::AlignLeft | Qt::AlignVCenter,
                    QStringLiteral("Rapport de l'opération n° %1").arg(input.run.id));
        p->setFont(style.subtitle);
        p->setPen(kMuted);
        p->drawText(QRectF(sheet.left(), sheet.y + titleHeight, sheet.width(), subtitleHeight),
                    Qt::AlignLeft | Qt::AlignVCenter,
                    QStringLiteral("Correctif de la date de facturation patho-cyto — journal des "
                                   "opérations de la base de l'alias « BM »"));
        p->setPen(QPen(kInk, mm(0.5)));
        const qreal rule = sheet.y + titleHeight + subtitleHeight + mm(1.5);
        p->drawLine(QPointF(sheet.left(), rule), QPointF(sheet.left() + sheet.width(), rule));
    }
    // The rule lies 1.5 mm below the subtitle and the facts begin 1.5 mm below the rule.
    sheet.y += titleHeight + subtitleHeight + mm(3);
}

// The run's control totals, as every output shows them, then its undo.
QList<std::pair<QString, QString>> results(const Input &input,
                                           const QList<std::pair<QString, int>> &counts)
{
    // Takes the counts already summed up rather than the items, so this group needs no further
    // reading of them.
    QList<std::pair<QString, QString>> facts =
        controltotals::figures(controltotals::ofRun(input.run, counts));
    facts.append({QStringLiteral("Annulée"), runtext::undone(input.run)});
    return facts;
}

// The run's facts: label and value, in groups.
void drawFacts(Sheet &sheet, const Style &style, const Metrics &metrics, const Input &input,
               const QList<std::pair<QString, int>> &counts)
{
    // Each group is a shaded heading followed by label and value lines. A group may run over a
    // page break, but a single fact does not, since its whole height is asked for at once.
    const journal::Run &run = input.run;
    const journal::RunFacts &facts = run.facts;
    using Fact = std::pair<QString, QString>;
    const QList<std::pair<QString, QList<Fact>>> groups{
        {QStringLiteral("Opération"),
         {{QStringLiteral("Numéro"), QString::number(run.id)},
          {QStringLiteral("Date et heure (UTC)"), runtext::utc(run.atUtc)},
          {QStringLiteral("Date et heure (locale)"), localText(run.atUtc)},
          {QStringLiteral("Utilisateur"), run.user},
          {QStringLiteral("Poste"), run.machine},
          {QStringLiteral("Version de l'outil"), run.toolVersion}}},
        {QStringLiteral("Période et recherche"),
         {{QStringLiteral("Période"), facts.annee},
          {QStringLiteral("Date de facturation écrite"), dates::toListingText(facts.datefin)},
          {QStringLiteral("Début de la recherche (S)"), dates::toListingText(facts.searchStart)},
          {QStringLiteral("Fin de la recherche (E)"),
           dates::toListingText(facts.searchEnd.date()) + QLatin1Char(' ') +
               facts.searchEnd.time().toString(QStringLiteral("HH:mm:ss.zzz"))},
          {QStringLiteral("S − 365 jours (colorations)"),
           dates::toListingText(facts.searchStartYear)}}},
        {QStringLiteral("Résultat"), results(input, counts)},
    };
    const qreal labelWidth = mm(58);
    const qreal padding = mm(2.2);
    const qreal valueWidth = sheet.width() - labelWidth - padding;
    const qreal line = metrics.height(style.body) * 1.5;
    // From here `facts` is the group's list of pairs and hides the run's facts of the same name,
    // which were used to build `groups`.
    for (const auto &[title, facts] : groups) {
        const qreal groupHeight = metrics.height(style.group) * 1.7;
        // Keeps the heading with at least one line's height below it.
        sheet.ensure(groupHeight + line);
        if (QPainter *p = sheet.painter()) {
            p->fillRect(QRectF(sheet.left(), sheet.y, sheet.width(), groupHeight), kHeaderShade);
            p->setFont(style.group);
            p->setPen(kInk);
            p->drawText(QRectF(sheet.left() + padding, sheet.y, sheet.width(), groupHeight),
                        Qt::AlignLeft | Qt::AlignVCenter, title.toUpper());
        }
        sheet.y += groupHeight;
        // A value over several lines starts on its label's line.
        const qreal inset = (line - metrics.height(style.body)) / 2;
        for (const auto &[label, value] : facts) {
            // Measured with the font and width used to draw the value below; change one and the
            // other must follow. With a body height of 40 dots, `line` is 60 and `inset` 10: a
            // value on one line takes 60, one on two lines about 100.
            const qreal height =
                std::max(line, metrics.wrappedHeight(style.bold, valueWidth, value) + 2 * inset);
            sheet.ensure(height);
            if (QPainter *p = sheet.painter()) {
                p->setPen(kMuted);
                p->setFont(style.body);
                p->drawText(QRectF(sheet.left() + padding, sheet.y + inset, labelWidth, height),
                            Qt::AlignLeft | Qt::AlignTop, label);
                p->setPen(kInk);
                p->setFont(style.bold);
                p->drawText(QRectF(sheet.left() + labelWidth, sheet.y + inset, valueWidth, height),
                            Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, value);
                p->setPen(QPen(kRule, mm(0.15)));
                p->drawLine(QPointF(sheet.left(), sheet.y + height),
                            QPointF(sheet.left() + sheet.width(), sheet.y + height));
            }
            sheet.y += height;
        }
    }
}

// `whole` must not be zero; layOut calls this only when there are counts. 1 of 8 gives "12,5 %",
// with the French decimal comma, and 100.0 keeps the division out of whole numbers.
QString percentText(int part, int whole)
{
    return QLocale(QLocale::French).toString(100.0 * part / whole, 'f', 1) + QStringLiteral(" %");
}

// Shared by drawChart and layOut, which multiplies it by the number of bars to know the chart's
// height beforehand.
qreal chartRowHeight(const Style &style, const Metrics &metrics)
{
    return metrics.height(style.table) * 1.5;
}

// One horizontal bar per periodeIntegre value, its count at the end.
void drawChart(Sheet &sheet, const Style &style, const Metrics &metrics,
               const QList<std::pair<QString, int>> &counts)
{
    // Starts at 1 so that the division by `most` below holds even if every count were zero.
    int most = 1;
    qreal labelWidth = 0;
    for (const auto &[value, count] : counts) {
        most = std::max(most, count);
        labelWidth = std::max(labelWidth, metrics.width(style.table, value));
    }
    // Long labels may not take more than 45 mm from the bars; beyond that they are elided.
    labelWidth = std::min(labelWidth + mm(3), mm(45));
    // Room kept to the right of the longest bar for its number, measured on the largest count.
    const qreal countWidth = metrics.width(style.table, QString::number(most)) + mm(3);
    const qreal barRoom = sheet.width() - labelWidth - countWidth;
    const qreal rowHeight = chartRowHeight(style, metrics);
    const qreal barHeight = rowHeight * 0.62;
    for (const auto &[value, count] : counts) {
        sheet.ensure(rowHeight);
        if (QPainter *p = sheet.painter()) {
            const qreal x = sheet.left() + labelWidth;
            p->setFont(style.table);
            p->setPen(kInk);
            p->drawText(QRectF(sheet.left(), sheet.y, labelWidth - mm(2), rowHeight),
                        Qt::AlignRight | Qt::AlignVCenter,
                        metrics.elided(style.table, value, labelWidth - mm(2)));
            // Bars are in proportion to the largest count, which fills `barRoom`: with counts 40
            // and 10 and 100 mm of room, they are 100 and 25 mm long. The 0.4 mm floor keeps a
            // very small count visible.
            const qreal length = std::max(mm(0.4), barRoom * count / most);
            p->fillRect(QRectF(x, sheet.y + (rowHeight - barHeight) / 2, length, barHeight), kBar);
            p->drawText(QRectF(x + length + mm(1.5), sheet.y, countWidth, rowHeight),
                        Qt::AlignLeft | Qt::AlignVCenter, QString::number(count));
            p->setPen(QPen(kMuted, mm(0.25)));
            // The axis is drawn a row at a time, so it follows the bars onto the next page.
            p->drawLine(QPointF(x, sheet.y), QPointF(x, sheet.y + rowHeight));
        }
        sheet.y += rowHeight;
    }
    sheet.y += mm(2);
}

// Where the auditor signs.
void drawVisa(Sheet &sheet, const Style &style, const Metrics &metrics)
{
    const qreal line = metrics.height(style.body) * 2.6;
    // Room for both lines is asked for along with the title, and nothing below asks again, so the
    // block stays with its title.
    drawSection(sheet, style, metrics, QStringLiteral("Visa"), 2 * line);
    const QStringList fields{QStringLiteral("Vérifié par :"), QStringLiteral("Le :"),
                             QStringLiteral("Signature :")};
    // Three columns of 58 mm on the 174 mm between the margins, each with its label at the top and
    // a dotted line at the bottom.
    const qreal column = sheet.width() / 3;
    if (QPainter *p = sheet.painter()) {
        for (qsizetype i = 0; i < fields.size(); ++i) {
            const qreal x = sheet.left() + column * qreal(i);
            p->setFont(style.body);
            p->setPen(kMuted);
            p->drawText(QRectF(x, sheet.y, column - mm(4), line), Qt::AlignLeft | Qt::AlignTop,
                        fields[i]);
            p->setPen(QPen(kRule, mm(0.25), Qt::DotLine));
            p->drawLine(QPointF(x, sheet.y + 2 * line),
                        QPointF(x + column - mm(6), sheet.y + 2 * line));
        }
    }
    sheet.y += 2 * line;
}

// Thrown from layOut while drawing, hence before writePdf reaches file.commit().
Error changedDuringPrinting(const Input &input)
{
    return Error(QStringLiteral("Rapport PDF de l'opération n° %1 impossible : ses lignes ont "
                                "changé dans le journal pendant l'édition ; rien n'a été écrit")
                     .arg(input.run.id));
}

// What the layout needs of the items before the first is drawn, from a
// pass over them that keeps none.
struct Summary {
    // `itemWidths` is already fitted to the width given to summarise, and layOut hands it to
    // TableRows as it is, so both must use the same page width.
    QList<std::pair<QString, int>> counts;
    int itemCount = 0;
    QList<qreal> itemWidths;
};

Summary summarise(const Input &input, const ItemSource &items, const Style &style,
                  const Metrics &metrics, qreal width)
{
    PeriodCounts periods;
    NaturalWidths natural(runtext::itemHeader(input.keyColumns), style, metrics);
    int count = 0;
    // The first of the two readings of `items`. The texts are built exactly as layOut builds them
    // later, so the widths measured here suit what is drawn.
    items([&](const journal::Item &item) {
        periods.add(item);
        natural.add(runtext::itemTexts(item, input.keyColumns, dates::toListingText));
        ++count;
    });
    return {periods.counts(), count, fitted(natural.widths(), width)};
}

// Lays the report out on `sheet`. The item list is read from `items` when
// the sheet draws; counting pages, its rows only take their room.
void layOut(Sheet &sheet, const Style &style, const Metrics &metrics, const Input &input,
            const Summary &summary, const ItemSource &items)
{
    drawTitle(sheet, style, metrics, input);
    drawFacts(sheet, style, metrics, input, summary.counts);

    const QList<std::pair<QString, int>> &counts = summary.counts;
    const int itemCount = summary.itemCount;
    // The same 1.6 factor as TableRows' row height. Twice this keeps a section title with the
    // table's header and first row.
    const qreal tableLine = metrics.height(style.table) * 1.6;
    drawSection(sheet, style, metrics, QStringLiteral("Lignes datées par periodeIntegre"),
                2 * tableLine);
    // With nothing modified, one sentence replaces the period table, the chart and the item list;
    // the visa still follows.
    if (counts.isEmpty()) {
        if (QPainter *p = sheet.painter()) {
            p->setFont(style.body);
            p->setPen(kInk);
            p->drawText(QRectF(sheet.left(), sheet.y, sheet.width(), tableLine),
                        Qt::AlignLeft | Qt::AlignVCenter,
                        QStringLiteral("Aucune ligne modifiée par cette opération."));
        }
        sheet.y += tableLine;
    } else {
        Table periods;
        periods.header = {QStringLiteral("periodeIntegre"), QStringLiteral("Lignes"),
                          QStringLiteral("Part")};
        periods.alignment = {Qt::AlignLeft, Qt::AlignRight, Qt::AlignRight};
        for (const auto &[value, count] : counts)
            periods.rows << QStringList{value, QString::number(count),
                                        percentText(count, itemCount)};
        periods.rows << QStringList{QStringLiteral("Total"), QString::number(itemCount),
                                    percentText(itemCount, itemCount)};
        periods.boldLastRows = 1;
        // Narrower than the page, so that three short columns are not spread over 174 mm.
        periods.width = mm(100);
        drawTable(sheet, style, metrics, periods);

        // The chart with its title on one page, when one page holds it.
        const qreal chart = chartRowHeight(style, metrics) * qreal(counts.size());
        // 274 - 25 - 12 = 237 mm, the 12 standing for the chart's title and the gap above it. A
        // chart taller than that asks for no more than this and is then broken row by row by
        // drawChart.
        const qreal pageRoom = sheet.bottom() - mm(kContinuedTop) - mm(12);
        drawSection(sheet, style, metrics,
                    QStringLiteral("Répartition des lignes par periodeIntegre"),
                    std::min(chart, pageRoom));
        drawChart(sheet, style, metrics, counts);

        drawSection(sheet, style, metrics,
                    QStringLiteral("Lignes modifiées par l'opération (%1)").arg(itemCount),
                    2 * tableLine);
        // No alignment is given, so each column is aligned left.
        TableRows rows(sheet, style, metrics, runtext::itemHeader(input.keyColumns), {},
                       summary.itemWidths, sheet.width());
        // `items` must give as many rows as it gave summarise, since the page count rests on that
        // number.
        if (sheet.painter()) {
            int drawn = 0;
            items([&](const journal::Item &item) {
                // A row more than counted would fall outside the pages
                // numbered.
                if (drawn == itemCount)
                    throw changedDuringPrinting(input);
                rows.add(drawn++, runtext::itemTexts(item, input.keyColumns, dates::toListingText),
                         false);
            });
            // The callback stops a surplus row before it is drawn; this catches a shortfall once
            // the source has run out. With 3 rows counted, a fourth throws above and a second
            // reading of 2 throws here.
            if (drawn != itemCount)
                throw changedDuringPrinting(input);
        } else {
            // Empty rows are enough, as the height of a row does not depend on its cells. This
            // spares the counting pass a reading of the source.
            for (int r = 0; r < itemCount; ++r)
                rows.add(r, {}, false);
        }
    }
    drawVisa(sheet, style, metrics);
}

} // namespace

// Copies the counts out in the container's own order, which the period table and the chart then
// keep.
QList<std::pair<QString, int>> PeriodCounts::counts() const
{
    QList<std::pair<QString, int>> result;
    for (auto it = m_counts.cbegin(); it != m_counts.cend(); ++it)
        result.append({it.key(), it.value()});
    return result;
}

// The counterpart for items already in memory; it uses the same PeriodCounts as summarise, so both
// ways give the same figures.
QList<std::pair<QString, int>> countsByPeriod(const QList<journal::Item> &items)
{
    PeriodCounts counts;
    for (const journal::Item &item : items)
        counts.add(item);
    return counts.counts();
}

// Wraps `input.items` as a source that can be read again, as the other overload requires, and
// returns only the number of pages.
int writePdf(const Input &input, ExportFile &file)
{
    return writePdf(
               input,
               [&input](const std::function<void(const journal::Item &)> &each) {
                   for (const journal::Item &item : input.items)
                       each(item);
               },
               file)
        .pages;
}

Written writePdf(const Input &input, const ItemSource &items, ExportFile &file)
{
    // Qt needs a QGuiApplication to handle fonts. The cast also gives null when no application
    // object exists, so both cases end here before anything is measured.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        throw Error(QStringLiteral("Rapport PDF impossible : le programme n'a pas chargé ses "
                                   "polices (pas d'application graphique)"));
    QPdfWriter writer(&file.device());
    // Set before any text is measured, because mm() and the font metrics must work at the same
    // scale.
    writer.setResolution(kResolution);
    // With zero margins the painter's origin is the corner of the paper, which is where the
    // millimetre constants are counted from. Sheet keeps the visible margins itself.
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
    writer.setTitle(QStringLiteral("Rapport de l'opération n° %1").arg(input.run.id));
    writer.setCreator(QStringLiteral("cfp-admin " CFP_VERSION));
    const Style style;
    const Metrics metrics(&writer);

    // Three passes, none holding the items: their widths and counts, the
    // pages counted, then the pages drawn as the items are read again.
    Sheet counting(writer, nullptr, style, metrics, input, 0);
    const Summary summary = summarise(input, items, style, metrics, counting.width());
    layOut(counting, style, metrics, input, summary, items);
    // layOut leaves the counting sheet on its last page, so its number is the total.
    const int pages = counting.page();

    // Declared after the writer, so if layOut throws, the painter is destroyed first and never
    // outlives the device it paints on.
    QPainter painter;
    if (!painter.begin(&writer)) {
        throw Error(QStringLiteral("Rapport PDF de l'opération n° %1 impossible : le rapport n'a "
                                   "pas pu être dessiné ; rien n'a été écrit")
                        .arg(input.run.id));
    }
    // Same style, metrics and input as the counting sheet; only the painter and the page total
    // differ, so the breaks fall in the same places.
    Sheet sheet(writer, &painter, style, metrics, input, pages);
    layOut(sheet, style, metrics, input, summary, items);
    // Ending the painter completes the PDF on the file's device, so it has to come before the
    // commit.
    painter.end();
    file.commit();
    return {pages, summary.itemCount};
}

} // namespace runreport
