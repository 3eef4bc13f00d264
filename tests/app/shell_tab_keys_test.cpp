// The keys of a tab over real widgets offscreen: a key typed inside its owner runs the owner's
// action and no other owner's, and an action may close its own owner while it runs, with the
// keys of the owner beside it still working afterwards.
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

#include "app/kit/tab_keys.h"
#include "tests/support/freed_memory_poison.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar::app;

// One owner in the window, with a line edit to type in and its keys.
struct Owner {
    QWidget *widget = nullptr;
    QLineEdit *field = nullptr;
    TabKeys *keys = nullptr;
    explicit Owner(QWidget &window)
    {
        widget = new QWidget(&window);
        field = new QLineEdit(widget);
        auto *column = new QVBoxLayout(widget);
        column->addWidget(field);
        window.layout()->addWidget(widget);
        keys = new TabKeys(*widget);
    }
};

void typeInto(QWidget *target, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    target->activateWindow();
    target->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return target->hasFocus(); }, 5000)) << "the focus in the owner";
    QTest::keyClick(target, key, modifiers);
}

TEST(TabKeysTest, AKeyMayCloseItsOwnerWhileTheOwnerBesideItKeepsItsKeys)
{
    QWidget window;
    new QVBoxLayout(&window);
    Owner left(window), right(window);
    auto leftPresses = std::make_shared<int>(0), rightPresses = std::make_shared<int>(0);
    auto closedAfter = std::make_shared<int>(0);
    QPointer<QWidget> leftWidget(left.widget);
    left.keys->add(QKeySequence(Qt::CTRL | Qt::Key_S), [leftPresses] { ++*leftPresses; });
    // Closes its owner, then goes on with its own state.
    left.keys->add(QKeySequence(Qt::CTRL | Qt::Key_W), [leftWidget, closedAfter] {
        delete leftWidget.data();
        ++*closedAfter;
    });
    right.keys->add(QKeySequence(Qt::CTRL | Qt::Key_S), [rightPresses] { ++*rightPresses; });
    window.resize(400, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    typeInto(left.field, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(*leftPresses, 1);
    EXPECT_EQ(*rightPresses, 0) << "the owner beside it";
    EXPECT_TRUE(left.field->text().isEmpty()) << "the key is not typed as text";

    pelmar::test::FreedMemoryPoison poison;
    typeInto(left.field, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(leftWidget) << "the action closed its owner";
    EXPECT_EQ(*closedAfter, 1) << "the action went on after closing its owner";

    typeInto(right.field, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(*rightPresses, 1) << "the keys of the owner beside it still work";
    EXPECT_EQ(*leftPresses, 1);
    // Typed in no owner, the key is nobody's.
    auto *outside = new QLineEdit(&window);
    window.layout()->addWidget(outside);
    outside->show();
    typeInto(outside, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(*rightPresses, 1);
}

} // namespace
