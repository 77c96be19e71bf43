#pragma once

#include <QString>

// What the system said (an errno) as a French text that says what to do.
// The errors a user meets (a missing file or folder, a right refused, a
// read-only or full disk, a name too long) have their own words; any other
// keeps the system's own text, which is then all there is to go on.
namespace systemerror {

QString describe(int errnoCode);

// The same from the system's text alone, which is all Qt keeps of an errno
// (QFileDevice::errorString, QTemporaryDir::errorString).
QString describeText(const QString &systemText);

} // namespace systemerror
