#pragma once

#include <QtGlobal>

// One correction run as the user makes it, in the real window on the
// current platform (offscreen in the benchmark), with the confirmation
// answered OK through the window's message dialogs: from the click on
// "Lancer l'opération" to "Opération en cours : Terminer avec succès".
// The client configuration is the one of XDG_CONFIG_HOME. Prints one
// figure a line (name=value) on standard output; needs a QApplication.
// Returns the process exit code: 0 when the run ended with success.
namespace bench {
int runWindowOnce();

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"), -1 when unreadable.
qint64 procStatusKb(const char *key);
} // namespace bench
