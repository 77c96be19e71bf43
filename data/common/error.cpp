#include "data/common/error.h"

#include <QList>
#include <QRegularExpression>

Error::Error(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}

namespace {

// A password attribute and its value: brace-quoted ("}}" inside is a
// brace), or plain up to the next ';' or line end.
const QRegularExpression &passwordAttribute()
{
    static const QRegularExpression pattern(
        QStringLiteral(R"((?<![\w])(?:PWD|PASSWORD)\s*=\s*(\{(?:[^}]|\}\})*\}|[^;\r\n]*))"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Tokens between quotes of each kind, without blanks at their ends; one
// kind at a time, so that apostrophes in French text hide no « token ».
const QList<QRegularExpression> &quotedTokens()
{
    static const QList<QRegularExpression> patterns{
        QRegularExpression(QStringLiteral(R"(«\s*([^»]*?)\s*»)")),
        QRegularExpression(QStringLiteral(R"("\s*([^"]*?)\s*")")),
        QRegularExpression(QStringLiteral(R"(\{((?:[^}]|\}\})*)\})")),
        QRegularExpression(QStringLiteral(R"('\s*([^']*?)\s*')"))};
    return patterns;
}

// `text` with each span captured by `pattern` for which `hide` is true
// replaced by "***".
template <typename Hide>
QString replaceCaptured(const QString &text, const QRegularExpression &pattern, Hide hide)
{
    QString result;
    qsizetype done = 0;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        for (int group = 1; group <= pattern.captureCount(); ++group) {
            if (match.capturedStart(group) < 0 || !hide(match.captured(group)))
                continue;
            result += QStringView(text).mid(done, match.capturedStart(group) - done);
            result += QStringLiteral("***");
            done = match.capturedEnd(group);
        }
    }
    result += QStringView(text).mid(done);
    return result;
}

} // namespace

QString withoutSecrets(const QString &text, const QStringList &secrets)
{
    QString masked = replaceCaptured(text, passwordAttribute(), [](const QString &value) {
        return !value.isEmpty() && value != QLatin1String("***");
    });
    const auto isSecret = [&](const QString &token) {
        if (token.isEmpty())
            return false;
        QString unescaped = token;
        unescaped.replace(QStringLiteral("}}"), QStringLiteral("}"));
        for (const QString &secret : secrets) {
            const QString bare = secret.trimmed();
            if (!bare.isEmpty() && (token == bare || unescaped == bare || unescaped == secret))
                return true;
        }
        return false;
    };
    for (const QRegularExpression &pattern : quotedTokens())
        masked = replaceCaptured(masked, pattern, isSecret);
    return masked;
}
