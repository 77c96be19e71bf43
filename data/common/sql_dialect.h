#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The one dialect adapter between the tool's SQL texts and the engines.
// A small lexer that knows string literals ('...', with '' inside), quoted
// identifiers ("..." and [...]), block comments (/* */) and line comments
// (--), so that nothing inside them is taken for a separator, a parameter or
// a table name. On Postgresql "[" is an array subscript, not an identifier,
// and block comments nest as that engine reads them.
namespace sqldialect {

enum class Engine { Sqlite, Postgresql, Odbc };

struct Statement {
    // Text for the engine: parameters replaced by "?", temporary tables
    // created as connection-scoped and referenced by a quoted identifier.
    QString text;
    // Parameter names in order of appearance, one entry per "?" (a name
    // used twice appears twice), as written in the source text.
    QStringList parameters;
    // Where each "?" stands in text.
    QVector<qsizetype> markers;
};

// Splits at ";" outside literals and comments, drops statements that are
// empty or only comments, and rewrites each for the engine:
//  - `Create Table "#Name"` / `Create Table #Name` becomes
//    `CREATE TEMPORARY TABLE "#Name"` (Sqlite and Postgresql); on Postgresql
//    its `Char( n )` / `Character( n )` columns become `VARCHAR`, so that
//    they compare as the text written, trailing blanks included;
//  - every other `#Name` or `"#Name"` outside literals becomes `"#Name"`;
//  - `:name` (name: [A-Za-z_][A-Za-z0-9_]*) becomes `?` (a "::" cast is
//    left alone).
// Everything else, statement separators aside, is kept as written.
// Throws Error on an unterminated literal, identifier or comment.
QVector<Statement> prepare(const QString &sql, Engine engine);

// Whether any of the statements has a parameter of that name (case-insensitive).
bool declares(const QVector<Statement> &statements, const QString &name);

// The statement with its markers numbered "$1", "$2"... (libpq's form).
QString numbered(const Statement &statement);

// Case-insensitive lookup of a parameter name, as set by the caller, in a
// statement's list: the positions it binds (empty when absent).
QVector<int> positionsOf(const Statement &statement, const QString &name);

} // namespace sqldialect
