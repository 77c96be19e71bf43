#pragma once

#include <QString>

// What the programs' command lines print besides their own texts: the
// line after a refusal, and the wrapping of a help text. GNU's rule: a
// refused command line gets its reason and a pointer to the help, not the
// whole help, which would push the reason out of sight.
namespace commandline {

// Exit code of a refused command line, the same for every program.
constexpr int kUsageExitCode = 2;

// The columns a help line fits in.
constexpr qsizetype kHelpWidth = 80;

// « Essayez « PROGRAM --help » pour plus d'informations. »
QString tryHelpLine(const QString &program);

// `text` wrapped into lines of at most `width` columns, the first one
// starting with `first` (which it may fill), the next ones with `indent`
// spaces. Never breaks before « : ; ! ? » » or after « «, as French
// typography wants; a word longer than the line stays whole.
QString wrapped(const QString &text, const QString &first, qsizetype indent,
                qsizetype width = kHelpWidth);

} // namespace commandline
