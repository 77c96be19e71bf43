#pragma once

#include <functional>
#include <QByteArray>
#include <QLocale>
#include <QProcessEnvironment>

// The locale whose formats the user reads (dates above all): the one the
// workstation names for dates, or French when it names none a user would
// read. A fresh system often sets no locale at all, and the tool is French.
namespace userlocale {

// Whether the C library has the named locale (a LANG may name one that was
// never installed, and the system then works in "C").
using InstalledCheck = std::function<bool(const QByteArray &name)>;
bool installed(const QByteArray &name);

// The name that rules dates (LC_ALL, else LC_TIME, else LANG, as POSIX
// reads them); French formats when it is unset, C or POSIX, unknown to Qt
// or not installed; otherwise that locale as it is.
QLocale chosen(const QProcessEnvironment &environment, const InstalledCheck &isInstalled);

// Makes the chosen locale the process's default (QLocale()); every program
// calls it once where it starts, before it shows or prints a date. On
// Windows, whose users always have a locale of their own, the system's.
void apply();

} // namespace userlocale
