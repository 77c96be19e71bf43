/*
 * Refuses an INI file in which a section, or a key within its section, comes twice. The file is
 * read whole, cut into logical lines that keep the number of their first physical line, then
 * walked once while two tables record where each section and key first stood; the first repeat
 * throws. The decoded text and the lines may hold secrets, so scope guards wipe them on the normal
 * and the throwing way out.
 */
#include "data/config/ini_file.h"

#include "data/common/error.h"
#include "data/config/secret_memory.h"

#include <QFile>
#include <QHash>
#include <QScopeGuard>

namespace inifile {

namespace {

struct Line {
    int number = 0; // of its first physical line, from 1
    QString text;   // up to its comment or its end, blanks around removed
};

// The file's logical lines as QSettings splits them: a line break inside
// quotes or after a backslash continues the line, and ";" outside quotes
// starts a comment.
QList<Line> logicalLines(const QString &content)
{
    QList<Line> lines;
    Line current{1, {}};
    int number = 1;
    bool inQuotes = false;
    bool inComment = false;
    const auto finish = [&] {
        current.text = std::move(current.text).trimmed();
        if (!current.text.isEmpty() && !current.text.startsWith(QLatin1Char('#')))
            lines << current;
        current = Line{number, {}};
        inComment = false;
    };
    for (qsizetype i = 0; i < content.size(); ++i) {
        const QChar c = content.at(i);
        const bool lineBreak = c == QLatin1Char('\n') || c == QLatin1Char('\r');
        if (lineBreak) {
            // \r\n and \n\r end one line.
            if (i + 1 < content.size() && content.at(i + 1) != c &&
                (content.at(i + 1) == QLatin1Char('\n') || content.at(i + 1) == QLatin1Char('\r')))
                ++i;
            ++number;
            // Inside quotes the break is left out of the text but still counted, so later lines
            // keep their true numbers.
            if (!inQuotes || inComment)
                finish();
            continue;
        }
        if (inComment)
            continue;
        // The pair is copied whole, so an escaped quote does not toggle inQuotes and an escaped
        // semicolon starts no comment.
        if (c == QLatin1Char('\\') && i + 1 < content.size()) {
            // A backslash before a line break continues the line.
            const QChar next = content.at(++i);
            current.text += c;
            current.text += next;
            if (next == QLatin1Char('\n') || next == QLatin1Char('\r')) {
                ++number;
                if (i + 1 < content.size() && content.at(i + 1) != next &&
                    (content.at(i + 1) == QLatin1Char('\n') ||
                     content.at(i + 1) == QLatin1Char('\r')))
                    ++i;
            }
            continue;
        }
        if (c == QLatin1Char('"'))
            inQuotes = !inQuotes;
        else if (c == QLatin1Char(';') && !inQuotes) {
            inComment = true;
            continue;
        }
        current.text += c;
    }
    // The last line may have no break after it, and a quote left open also ends here.
    finish();
    return lines;
}

} // namespace

void refuseDuplicates(const QString &file)
{
    QFile raw(file);
    if (!raw.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    QByteArray content = raw.readAll();
    QString text = QString::fromUtf8(content);
    secretmemory::wipe(content);
    const auto wiped = qScopeGuard([&] { secretmemory::wipe(text); });
    QList<Line> lines = logicalLines(text);
    const auto linesWiped = qScopeGuard([&] {
        for (Line &line : lines)
            secretmemory::wipe(line.text);
    });

    // The first line of each section and of each key, by their names in
    // lower case; keys before any section belong to [General], as in QSettings.
    QHash<QString, std::pair<QString, int>> sections;
    QHash<QString, int> keys;
    // This implicit section is not entered in `sections`, so keys at the top followed by one
    // explicit [General] header are accepted; both groups share the "general/" paths and are still
    // compared.
    QString section = QStringLiteral("general");
    QString sectionName = QStringLiteral("General");
    for (const Line &line : std::as_const(lines)) {
        if (line.text.startsWith(QLatin1Char('['))) {
            const qsizetype end = line.text.indexOf(QLatin1Char(']'));
            // Without a closing bracket, the rest of the line is the name. "[ Abc ]" gives "Abc"
            // for the message and "abc" for the comparison.
            sectionName = line.text.mid(1, end < 0 ? -1 : end - 1).trimmed();
            section = sectionName.toLower();
            const auto seen = sections.constFind(section);
            if (seen != sections.constEnd()) {
                throw Error(QStringLiteral("Le fichier %1 est ambigu : la section [%2] de la ligne "
                                           "%3 reprend la section [%4] de la ligne %5 (les "
                                           "majuscules n'y changent rien) ; réunissez-les en une "
                                           "seule section")
                                .arg(file, sectionName, QString::number(line.number), seen->first,
                                     QString::number(seen->second)));
            }
            sections.insert(section, {sectionName, line.number});
            continue;
        }
        const qsizetype equals = line.text.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString key = line.text.left(equals).trimmed();
        const QString path = section + QLatin1Char('/') + key.toLower();
        const auto seen = keys.constFind(path);
        if (seen != keys.constEnd()) {
            throw Error(QStringLiteral("Le fichier %1 est ambigu : la clé %2 de la section [%3] "
                                       "est donnée deux fois, ligne %4 et ligne %5 (les "
                                       "majuscules n'y changent rien) ; n'en gardez qu'une")
                            .arg(file, key, sectionName, QString::number(*seen),
                                 QString::number(line.number)));
        }
        keys.insert(path, line.number);
    }
}

} // namespace inifile
