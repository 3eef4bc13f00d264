// Entry point of the desktop program.
#include <QApplication>

#include "app/shell/main_window.h"
#include "ssh/askpass/askpass_client.h"

int main(int argc, char *argv[])
{
    // Started by ssh as its askpass helper: relay the prompt and touch nothing of the program.
    if (pelmar::AskpassClient::isRequested())
        return pelmar::AskpassClient::run(argc, argv);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pelmar"));
    QApplication::setOrganizationDomain(QStringLiteral("corvatinelo.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.corvatinelo.pelmar"));

    pelmar::app::MainWindow window;
    window.show();
    return QApplication::exec();
}
