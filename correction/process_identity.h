#pragma once

#include <QString>

// Who runs this program, and where: what the journal records of each of
// its events, and the name a workstation's signing key takes.
namespace processidentity {

// The process's own account ("facturation"), with USER or LOGNAME beside
// it when they name another ("facturation (USER=autre)"); on Windows,
// USERNAME.
QString osUser();
QString machineName();

} // namespace processidentity
