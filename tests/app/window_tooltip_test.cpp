// The tips kept inside their window: the tip of a button at the window's right or bottom edge,
// which Qt places past the window (the screen goes on further), is moved inside the window's frame
// whole, the tip's own frame included.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/kit/window_tooltip.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar::app;

QWidget *shownTip()
{
    QWidget *tip = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible())
            tip = top;
    return tip;
}

TEST(WindowTooltip, ALongTipAtTheWindowsEdgeLiesWhollyInsideTheWindow)
{
    const struct {
        const char *what;
        Qt::Alignment corner; // where the button sits in the window
    } cases[] = {
        {"right edge", Qt::AlignRight | Qt::AlignTop},
        {"bottom edge", Qt::AlignLeft | Qt::AlignBottom},
        {"bottom right corner", Qt::AlignRight | Qt::AlignBottom},
    };
    const QString text = QStringLiteral("Un suggerimento che passa il bordo della finestra");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        auto *rows = new QVBoxLayout(&window);
        auto *row = new QHBoxLayout;
        auto *button = new QPushButton(QStringLiteral("Prova"));
        row->addWidget(button, 0, c.corner & Qt::AlignHorizontal_Mask);
        rows->addLayout(row);
        rows->setAlignment(row, c.corner & Qt::AlignVertical_Mask);
        // Room on the screen past the window's right and bottom edges, where Qt would put the tip.
        const QRect screen = window.screen()->geometry();
        ASSERT_GE(screen.width(), 800);
        ASSERT_GE(screen.height(), 600);
        window.setGeometry(screen.right() - 350 - 400, screen.bottom() - 300 - 250, 400, 250);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const QPoint at = button->rect().center();
        showToolTipInsideWindow(button, button->mapToGlobal(at), text);
        QWidget *tip = shownTip();
        ASSERT_TRUE(tip) << "no tip";
        EXPECT_TRUE(window.frameGeometry().contains(tip->frameGeometry()))
            << tip->frameGeometry().right() << "," << tip->frameGeometry().bottom() << " past "
            << window.frameGeometry().right() << "," << window.frameGeometry().bottom();
        EXPECT_TRUE(window.frameGeometry().contains(tip->geometry()));
        QToolTip::hideText();
    }
}

} // namespace
