#include "app/kit/tab_keys.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

namespace pelmar::app {

TabKeys::TabKeys(QWidget &owner) : QObject(&owner), m_owner(&owner)
{
    // Seen before the focused widget, which might take the key as typed text.
    QCoreApplication::instance()->installEventFilter(this);
}

void TabKeys::add(const QKeySequence &keys, std::function<void()> run)
{
    m_keys.emplace_back(keys, std::move(run));
}

bool TabKeys::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    auto *target = qobject_cast<QWidget *>(watched);
    if (!target || (target != m_owner && !m_owner->isAncestorOf(target)))
        return QObject::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    const QKeySequence typed(key->keyCombination());
    for (const auto &[keys, run] : m_keys) {
        if (keys != typed)
            continue;
        // Claimed on the override, so that no shortcut is looked up; run on the press.
        key->accept();
        if (event->type() != QEvent::KeyPress)
            return true;
        // Run from a copy: an action may close the owner, and this filter and its keys with it.
        const std::function<void()> action = run;
        action();
        return true; // nothing of this object is touched once the action has run
    }
    return QObject::eventFilter(watched, event);
}

} // namespace pelmar::app
