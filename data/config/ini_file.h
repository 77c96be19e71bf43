#pragma once

#include <QString>

// What QSettings does not check in an INI file before it reads it.
namespace inifile {

// Throws Error, naming the file, both lines and the section or the key, when
// a section appears twice (in any case: the tool finds sections whatever
// their case) or a key twice in one section (in any case too, as QSettings
// reads them on Windows). QSettings would merge them and silently keep one
// of the values. Comments (";" or "#" first on a line, ";" after a value)
// and values quoted over several lines are skipped as QSettings skips them.
// The message holds no value, and the copy of the file read for the check
// is wiped, so a file of secrets can be checked. A file that cannot be read
// is left to its reader.
void refuseDuplicates(const QString &file);

} // namespace inifile
