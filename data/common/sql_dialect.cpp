#include "data/common/sql_dialect.h"

#include "data/common/error.h"

namespace sqldialect {

namespace {

// Word characters as the engines see them: "col#1" and "$1" are one word, so
// a '#' inside a word never starts a temporary table name.
bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'$' || c == u'#';
}

// Parameter names as Qt SQL reads them: ASCII only.
bool isNameStart(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || u == u'_';
}

bool isNamePart(QChar c)
{
    const char16_t u = c.unicode();
    return isNameStart(c) || (u >= u'0' && u <= u'9');
}

[[noreturn]] void throwUnterminated(const char *what, qsizetype at)
{
    throw Error(QStringLiteral("Texte SQL invalide : %1, ouvert au caractère %2.")
                    .arg(QString::fromUtf8(what))
                    .arg(at + 1));
}

class Rewriter {
public:
    Rewriter(QStringView sql, Engine engine) : m_sql(sql), m_engine(engine) {}

    QVector<Statement> run()
    {
        const qsizetype n = m_sql.size();
        qsizetype i = 0;
        while (i < n) {
            const QChar c = m_sql[i];
            const QChar next = i + 1 < n ? m_sql[i + 1] : QChar();
            if (c == u'\'') {
                i = copyCode(i, endOfQuoted(i, u'\'', "chaîne de caractères non terminée"));
            } else if (c == u'"') {
                i = copyCode(i,
                             endOfQuoted(i, u'"', "identificateur entre guillemets non terminé"));
            } else if (c == u'[' && m_engine != Engine::Postgresql) {
                // On PostgreSQL brackets are array subscripts, not identifiers.
                i = copyCode(i, endOfQuoted(i, u']', "identificateur entre crochets non terminé"));
            } else if (c == u'/' && next == u'*') {
                const qsizetype end = endOfBlockComment(i);
                if (end < 0)
                    throwUnterminated("commentaire non terminé", i);
                i = copy(i, end);
            } else if (c == u'-' && next == u'-') {
                i = copy(i, endOfLineComment(i));
            } else if (c == u';') {
                flush();
                ++i;
            } else if (c == u':') {
                i = parameterOrColon(i);
            } else if (c == u'#') {
                i = temporaryName(i);
            } else if (isWordChar(c)) {
                i = word(i);
            } else if (c.isSpace()) {
                i = copy(i, i + 1);
            } else {
                i = copyCode(i, i + 1);
            }
        }
        flush();
        return std::move(m_statements);
    }

private:
    qsizetype copy(qsizetype from, qsizetype to)
    {
        m_current.text.append(m_sql.mid(from, to - from));
        return to;
    }

    qsizetype copyCode(qsizetype from, qsizetype to)
    {
        m_hasCode = true;
        return copy(from, to);
    }

    void flush()
    {
        if (m_hasCode)
            m_statements.append(std::move(m_current));
        m_current = Statement();
        m_hasCode = false;
        m_temporaryTable = false;
    }

    // Position after the closing quote; a doubled closing quote stands for
    // itself inside ('it''s', "a""b", [a]]b]).
    qsizetype endOfQuoted(qsizetype open, char16_t close, const char *what) const
    {
        const qsizetype n = m_sql.size();
        qsizetype i = open + 1;
        while (i < n) {
            if (m_sql[i] == close) {
                if (i + 1 < n && m_sql[i + 1] == close) {
                    i += 2;
                    continue;
                }
                return i + 1;
            }
            ++i;
        }
        throwUnterminated(what, open);
    }

    // Position after the closing "*/", or -1. PostgreSQL nests block
    // comments, the other engines end at the first "*/".
    qsizetype endOfBlockComment(qsizetype open) const
    {
        const qsizetype n = m_sql.size();
        const bool nests = m_engine == Engine::Postgresql;
        int depth = 1;
        qsizetype i = open + 2;
        while (i + 1 < n) {
            if (m_sql[i] == u'*' && m_sql[i + 1] == u'/') {
                i += 2;
                if (--depth == 0)
                    return i;
            } else if (nests && m_sql[i] == u'/' && m_sql[i + 1] == u'*') {
                ++depth;
                i += 2;
            } else {
                ++i;
            }
        }
        return -1;
    }

    // The newline stays outside the comment: it is copied as whitespace.
    qsizetype endOfLineComment(qsizetype open) const
    {
        const qsizetype newline = m_sql.indexOf(u'\n', open + 2);
        return newline < 0 ? m_sql.size() : newline;
    }

    // Whitespace and comments from `from`; an unterminated comment stops the
    // skip (the main loop reports it when it gets there).
    qsizetype skipTrivia(qsizetype from) const
    {
        const qsizetype n = m_sql.size();
        qsizetype i = from;
        while (i < n) {
            const QChar next = i + 1 < n ? m_sql[i + 1] : QChar();
            if (m_sql[i].isSpace()) {
                ++i;
            } else if (m_sql[i] == u'/' && next == u'*') {
                const qsizetype end = endOfBlockComment(i);
                if (end < 0)
                    return n;
                i = end;
            } else if (m_sql[i] == u'-' && next == u'-') {
                i = endOfLineComment(i);
            } else {
                break;
            }
        }
        return i;
    }

    qsizetype endOfWord(qsizetype from) const
    {
        qsizetype i = from;
        while (i < m_sql.size() && isWordChar(m_sql[i]))
            ++i;
        return i;
    }

    bool isWordAt(qsizetype at, QStringView keyword) const
    {
        const qsizetype end = endOfWord(at);
        return end - at == keyword.size() &&
               m_sql.mid(at, end - at).compare(keyword, Qt::CaseInsensitive) == 0;
    }

    // "#" followed by a word outside quotes: a temporary table, referenced by
    // its quoted name so that every engine accepts it.
    qsizetype temporaryName(qsizetype hash)
    {
        const qsizetype end = endOfWord(hash + 1);
        if (end == hash + 1)
            return copyCode(hash, hash + 1);
        m_hasCode = true;
        m_current.text.append(u'"');
        copy(hash, end);
        m_current.text.append(u'"');
        return end;
    }

    qsizetype parameterOrColon(qsizetype colon)
    {
        const qsizetype n = m_sql.size();
        if (colon + 1 < n && m_sql[colon + 1] == u':')
            return copyCode(colon, colon + 2); // PostgreSQL cast
        if (colon + 1 >= n || !isNameStart(m_sql[colon + 1]))
            return copyCode(colon, colon + 1);
        qsizetype end = colon + 2;
        while (end < n && isNamePart(m_sql[end]))
            ++end;
        m_hasCode = true;
        m_current.markers.append(m_current.text.size());
        m_current.text.append(u'?');
        m_current.parameters.append(m_sql.mid(colon + 1, end - colon - 1).toString());
        return end;
    }

    // In a temporary table on PostgreSQL, `Char( n )` becomes `VARCHAR`:
    // char(n) pads, compares without trailing blanks and refuses longer text,
    // so "A001 " would match "A001"; varchar compares the text as written,
    // as SQLite does with any declared type. -1 when `from` starts no char(n).
    qsizetype fixedTextType(qsizetype from, qsizetype end)
    {
        if (!isWordAt(from, u"char") && !isWordAt(from, u"character"))
            return -1;
        const qsizetype n = m_sql.size();
        const qsizetype open = skipTrivia(end);
        if (open >= n || m_sql[open] != u'(')
            return -1;
        const qsizetype digits = skipTrivia(open + 1);
        qsizetype i = digits;
        while (i < n && m_sql[i] >= u'0' && m_sql[i] <= u'9')
            ++i;
        const qsizetype close = i > digits ? skipTrivia(i) : n;
        if (close >= n || m_sql[close] != u')')
            return -1;
        m_hasCode = true;
        m_current.text.append(u"VARCHAR");
        return close + 1;
    }

    // `Create Table "#Name"` / `Create Table #Name`: a table of the
    // connection, dropped with it. The text between the words is kept.
    qsizetype word(qsizetype from)
    {
        const qsizetype end = endOfWord(from);
        if (m_temporaryTable && m_engine == Engine::Postgresql) {
            const qsizetype afterType = fixedTextType(from, end);
            if (afterType >= 0)
                return afterType;
        }
        if (m_engine == Engine::Odbc || !isWordAt(from, u"create"))
            return copyCode(from, end);
        const qsizetype table = skipTrivia(end);
        if (!isWordAt(table, u"table"))
            return copyCode(from, end);
        const qsizetype tableEnd = table + 5;
        const qsizetype name = skipTrivia(tableEnd);
        const qsizetype n = m_sql.size();
        const bool quoted = name + 1 < n && m_sql[name] == u'"' && m_sql[name + 1] == u'#';
        const bool bare = name + 1 < n && m_sql[name] == u'#' && isWordChar(m_sql[name + 1]);
        if (!quoted && !bare)
            return copyCode(from, end);
        m_hasCode = true;
        m_temporaryTable = true;
        m_current.text.append(u"CREATE TEMPORARY");
        copy(end, table);
        m_current.text.append(u"TABLE");
        return tableEnd;
    }

    QStringView m_sql;
    Engine m_engine;
    QVector<Statement> m_statements;
    Statement m_current;
    bool m_hasCode = false;
    // Inside a statement that creates a temporary table.
    bool m_temporaryTable = false;
};

} // namespace

QVector<Statement> prepare(const QString &sql, Engine engine)
{
    return Rewriter(sql, engine).run();
}

bool declares(const QVector<Statement> &statements, const QString &name)
{
    for (const Statement &statement : statements) {
        if (!positionsOf(statement, name).isEmpty())
            return true;
    }
    return false;
}

QString numbered(const Statement &statement)
{
    QString text;
    text.reserve(statement.text.size() + 2 * statement.markers.size());
    qsizetype from = 0;
    for (int i = 0; i < statement.markers.size(); ++i) {
        const qsizetype at = statement.markers[i];
        text.append(QStringView(statement.text).mid(from, at - from));
        text.append(u'$');
        text.append(QString::number(i + 1));
        from = at + 1;
    }
    text.append(QStringView(statement.text).mid(from));
    return text;
}

QVector<int> positionsOf(const Statement &statement, const QString &name)
{
    QVector<int> positions;
    for (qsizetype i = 0; i < statement.parameters.size(); ++i) {
        if (statement.parameters[i].compare(name, Qt::CaseInsensitive) == 0)
            positions.append(int(i));
    }
    return positions;
}

} // namespace sqldialect
