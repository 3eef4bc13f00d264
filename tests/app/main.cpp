// Test entry of the desktop program's areas: ssh's askpass helper when ssh starts this executable
// (the program's model names its own executable as the helper, as the desktop entry answers it),
// else one QApplication on the offscreen platform, in the program's Italian.
#include <QApplication>

#include <gtest/gtest.h>

#include "app/kit/system_dialogs.h"
#include "ssh/askpass/askpass_client.h"

int main(int argc, char **argv)
{
    if (pelmar::AskpassClient::isRequested())
        return pelmar::AskpassClient::run(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The program's own locale and Qt translations, so that the tests read what it shows.
    (void)pelmar::app::useItalian(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
