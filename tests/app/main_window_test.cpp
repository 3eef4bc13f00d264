/*
 * Shows the main window on the test's platform and checks its exposure, title and visibility.
 */
#include <QTest>

#include <gtest/gtest.h>

#include "app/shell/main_window.h"

TEST(MainWindow, OpensOffscreenWithItsTitle)
{
    pelmar::app::MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Pelmar"));
    EXPECT_TRUE(window.isVisible());
}
