#pragma once

#include "data/common/error.h"

#include <functional>
#include <QString>

namespace testsupport {

// The message of the Error that `action` throws; empty when it throws none.
inline QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Error &error) {
        return error.message();
    }
    return {};
}

} // namespace testsupport
