/*
 * Fills lines greedily: bound() first glues punctuation to its neighbours, then wrapped() places
 * each resulting piece whole, so no break can fall inside one.
 */
#include "data/common/command_line_text.h"

#include <QStringList>

namespace commandline {

namespace {

// The words of `text`, a space kept inside a word where French typography
// binds it to its neighbour.
QStringList bound(const QString &text)
{
    static const QString kBindsBefore = QStringLiteral(":;!?»");
    QStringList words;
    for (const QString &piece : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Empty pieces were skipped, so front() is valid. "continuer ?" becomes one word, and so
        // does "« oui »".
        const bool joins = !words.isEmpty() && (kBindsBefore.contains(piece.front()) ||
                                                words.constLast().endsWith(QStringLiteral("«")));
        if (joins)
            words.last() += QLatin1Char(' ') + piece;
        else
            words << piece;
    }
    return words;
}

} // namespace

QString tryHelpLine(const QString &program)
{
    return QStringLiteral("Essayez « %1 --help » pour plus d'informations.").arg(program);
}

QString wrapped(const QString &text, const QString &first, qsizetype indent, qsizetype width)
{
    QStringList lines;
    QString line = first;
    bool lineHasWord = false;
    for (const QString &word : bound(text)) {
        // Only a line that already has a word is broken, so `first` never stands alone. With width
        // 10 and indent 2, "abcd efgh" (9) cannot take "ij" (12), which starts the next line as "
        // ij".
        if (lineHasWord && line.size() + 1 + word.size() > width) {
            lines << line;
            line = QString(indent, QLatin1Char(' '));
            lineHasWord = false;
        }
        if (lineHasWord)
            line += QLatin1Char(' ');
        line += word;
        lineHasWord = true;
    }
    lines << line;
    return lines.join(QLatin1Char('\n'));
}

} // namespace commandline
