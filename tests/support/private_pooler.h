#pragma once

#include <memory>
#include <QString>

// A PgBouncer of the test's own in transaction mode (a pool of 2), in front
// of the test server or its replica: re-pointed while a run goes, it is a
// failover as the workstations behind a pooler see it, without touching the
// server that other suites share.
namespace testsupport {

class PrivatePooler {
public:
    // Started in front of the test server; ends the process when PgBouncer
    // is there but does not start. Check started() (false without PgBouncer).
    PrivatePooler();
    ~PrivatePooler();
    PrivatePooler(const PrivatePooler &) = delete;
    PrivatePooler &operator=(const PrivatePooler &) = delete;

    bool started() const;
    int port() const;
    // The client.ini section of `alias` reaching `database` through it.
    QString aliasSection(const QString &alias, const QString &database) const;

    // Points the pool at the server on `host` (socket folder) and `port`,
    // reloads it (its admin console's RELOAD, which returns once applied),
    // then ends the server sessions of `database` that it held on the
    // server it left: the old primary's connections go, as in a failover.
    void repoint(const QString &host, int port, const QString &database);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace testsupport
