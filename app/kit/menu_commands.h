// MenuCommands: the menu bar's entries as state (text, shortcut, enabled, the reason when not)
// and their actions, and the QMenuBar built from it on each window. An entry whose screen has
// not landed stays disabled with its reason until its area makes it available.
#pragma once

#include <QKeySequence>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <vector>

class QMainWindow;
class QMenuBar;

namespace pelmar::app {

struct MenuEntry {
    QString id;   // "file.newConnection", …; empty for a separator
    QString menu; // "File", "Finestra", "Aiuto"
    QString text;
    QKeySequence shortcut;
    bool enabled = true;
    QString reason; // why it is disabled
};

class MenuCommands : public QObject {
    Q_OBJECT
public:
    explicit MenuCommands(QObject *parent = nullptr);

    static QString unavailableReason();

    const std::vector<MenuEntry> &entries() const { return m_entries; }
    const MenuEntry *entry(const QString &id) const;
    bool isEnabled(const QString &id) const;

    // The action of an entry; an entry with an action and no `enabled` false is available.
    void setAction(const QString &id, std::function<void()> action);
    void setAvailable(const QString &id, bool available, const QString &reason = {});
    // Runs the entry's action when it is enabled; false otherwise.
    bool trigger(const QString &id);

    // Fills the window's menu bar and keeps it in step with the entries: in place while the same
    // entries show (an open menu stays open), built anew when one comes or goes.
    void install(QMainWindow &window);

signals:
    void changed();

private:
    void build(QMenuBar &bar) const;
    void update(QMenuBar &bar) const;
    // The update entry is there only when an update checker is.
    static bool isShown(const MenuEntry &entry);

    std::vector<MenuEntry> m_entries;
    std::map<QString, std::function<void()>> m_actions;
};

} // namespace pelmar::app
