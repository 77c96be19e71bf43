#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace check {

// The warnings and critical messages Qt logs on this thread while it lives,
// still passed on as before. Qt's SQL drivers report some failed statements
// that way only (the PostgreSQL driver's "Unable to free statement"): a step
// during which one came is no success. One thread at a time.
class DriverWarnings {
public:
    DriverWarnings();
    ~DriverWarnings();
    DriverWarnings(const DriverWarnings &) = delete;
    DriverWarnings &operator=(const DriverWarnings &) = delete;

    const QStringList &texts() const { return m_texts; }

private:
    static void keep(QtMsgType type, const QMessageLogContext &context, const QString &text);

    static thread_local DriverWarnings *t_current;
    DriverWarnings *m_outer; // the capture this one is inside, if any
    QStringList m_texts;
};

} // namespace check
