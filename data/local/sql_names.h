#pragma once

#include <QString>

// The names of tables and fields as the engine gets them, checked to be
// plain identifiers: they are put into the SQL text, never bound.
namespace sqlnames {

// "Periodes.adt" → Periodes, "#PathoClose" → "#PathoClose" (quoted).
// Throws Error for a name that is not a plain identifier.
QString table(const QString &tableName);

// A field name, trimmed. Throws Error for a name that is not a plain
// identifier.
QString field(const QString &fieldName);

} // namespace sqlnames
