#pragma once

#include "data/common/error.h"

#include <functional>
#include <QString>

namespace testsupport {

// What errorOf returns for an Error whose message is empty.
inline const QString kErrorWithoutMessage = QStringLiteral("(Error without a message)");

// The message of the Error that `action` throws; empty when it throws none.
// An Error without a message is itself a fault: it reads as a text saying
// so, never as "no error". Where no error is expected, Qt's
// QVERIFY_THROWS_NO_EXCEPTION says what was thrown.
inline QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Error &error) {
        return error.message().isEmpty() ? kErrorWithoutMessage : error.message();
    }
    return {};
}

} // namespace testsupport
