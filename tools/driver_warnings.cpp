#include "tools/driver_warnings.h"

#include <atomic>

namespace check {

thread_local DriverWarnings *DriverWarnings::t_current = nullptr;

namespace {
// The handler in place before the outermost capture.
std::atomic<QtMessageHandler> g_passedOn{nullptr};
} // namespace

DriverWarnings::DriverWarnings() : m_outer(t_current)
{
    if (!m_outer)
        g_passedOn = qInstallMessageHandler(&keep);
    t_current = this;
}

DriverWarnings::~DriverWarnings()
{
    t_current = m_outer;
    if (!m_outer)
        qInstallMessageHandler(g_passedOn.exchange(nullptr));
}

void DriverWarnings::keep(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (t_current && (type == QtWarningMsg || type == QtCriticalMsg))
        t_current->m_texts << text.trimmed();
    // Still shown where it always was.
    if (const QtMessageHandler passedOn = g_passedOn.load())
        passedOn(type, context, text);
}

} // namespace check
