#include "data/common/error.h"
#include "data/common/sql_dialect.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <QString>

namespace {

using sqldialect::Engine;

// The adapter's output is final: preparing a statement again must give it
// back unchanged, alone and without parameters, or the lexer disagrees with
// itself about where literals, comments or statements end.
void checkStatement(const sqldialect::Statement &statement, Engine engine)
{
    if (statement.text.count(u'?') < statement.parameters.size())
        std::abort();
    for (qsizetype i = 0; i < statement.parameters.size(); ++i) {
        const QVector<int> positions =
            sqldialect::positionsOf(statement, statement.parameters[i].toUpper());
        if (!positions.contains(int(i)))
            std::abort();
    }
    const QVector<sqldialect::Statement> again = sqldialect::prepare(statement.text, engine);
    if (again.size() != 1 || again.first().text != statement.text ||
        !again.first().parameters.isEmpty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString sql = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const Engine engine : {Engine::Sqlite, Engine::Postgresql, Engine::Odbc}) {
        QVector<sqldialect::Statement> statements;
        try {
            statements = sqldialect::prepare(sql, engine);
        } catch (const Error &) {
            continue; // unterminated text: refused, as it should be
        }
        for (const sqldialect::Statement &statement : statements)
            checkStatement(statement, engine);
    }
    return 0;
}
