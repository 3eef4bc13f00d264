// Reading the menus a widget pops up, as a user sees them: the entries of the menu that opens on a
// click or a right click (submenus with theirs), and the texts as drawn, each checked to take no key.
#pragma once

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

namespace pelmar::test {

// Runs `popUp`, reads the menu it pops up (a divider as "—", a submenu's entries after it as
// "title › entry") and chooses `entry` in it by pointer, or closes it when `entry` is empty or not
// there.
inline QStringList readMenu(const std::function<void()> &popUp, const QString &entry = {})
{
    QStringList titles;
    bool looked = false;
    auto *poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        poll->stop();
        poll->deleteLater();
        looked = true;
        QAction *chosen = nullptr;
        for (QAction *action : menu->actions()) {
            titles << (action->isSeparator() ? QStringLiteral("—") : action->text());
            if (QMenu *sub = action->menu()) {
                // A submenu fills its entries when it opens, as it does for the user.
                emit sub->aboutToShow();
                for (QAction *inner : sub->actions())
                    titles << action->text() + QStringLiteral(" › ") + inner->text();
            }
            if (!entry.isEmpty() && action->text() == entry && action->isEnabled())
                chosen = action;
        }
        if (!chosen) {
            menu->close();
            return;
        }
        const QPoint at = menu->actionGeometry(chosen).center();
        QTest::mouseMove(menu, at);
        QTest::mouseClick(menu, Qt::LeftButton, {}, at);
    });
    poll->start();
    popUp();
    EXPECT_TRUE(QTest::qWaitFor([&] { return looked; }, 10000)) << "no menu popped up";
    return titles;
}

// A text as a menu entry, button or tab draws it, checked to name no key: "&&" is one "&".
inline QString shownText(const QString &stored)
{
    EXPECT_TRUE(QKeySequence::mnemonic(stored).isEmpty()) << stored.toStdString() << " takes a key";
    return QString(stored).replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// The titles as the menu draws them, each checked to name no key.
inline QStringList shownTitles(const QStringList &titles)
{
    QStringList shown;
    for (const QString &title : titles)
        shown << shownText(title);
    return shown;
}

} // namespace pelmar::test
