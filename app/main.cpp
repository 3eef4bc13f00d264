// Entry point of the desktop program.
#include <QApplication>

#include "app/shell/main_window.h"

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pelmar"));
    QApplication::setOrganizationDomain(QStringLiteral("corvatinelo.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.corvatinelo.pelmar"));

    pelmar::app::MainWindow window;
    window.show();
    return QApplication::exec();
}
