#include "app/main_window.h"
#include "data/config/secret_memory.h"

#include <cstdio>
#include <cstring>
#include <QApplication>

int main(int argc, char *argv[])
{
    // Before any secret is read: the passwords stay out of core files.
    secretmemory::keepOutOfCoreDumps();
    // Answered before any display is needed: QApplication aborts without one.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("correctif-facturation-patho " CFP_VERSION);
        return 0;
    }
    QApplication application(argc, argv);
    // A top-level window gets its own task-bar button on every platform.
    TFCorrectifFacturePatho window;
    window.show();
    return application.exec();
}
