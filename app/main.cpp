#include "app/main_window.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // A top-level window gets its own task-bar button on every platform.
    TFCorrectifFacturePatho window;
    window.show();
    return application.exec();
}
