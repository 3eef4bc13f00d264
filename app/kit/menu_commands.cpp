// The menu entries and the menu bar built from them.
#include "app/kit/menu_commands.h"

#include <QAction>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

namespace pelmar::app {

// Keeps the menu entries as one ordered list, with their actions in a map beside it under the same
// ids, and draws the menu bars from them. Entries start disabled; setAction stores an action and
// passes on to setAvailable, which changes the entry's state and emits changed. A bar set up by
// install answers that signal through update, which refreshes it in place or hands over to build.
// A chosen menu item comes back to trigger by its id, so an action replaced later takes effect
// without touching the bar.
MenuCommands::MenuCommands(QObject *parent) : QObject(parent)
{
    const auto item = [](const char *id, const QString &menu, const QString &text, QKeySequence shortcut = {}) {
        return MenuEntry{QString::fromLatin1(id), menu, text, std::move(shortcut), false, unavailableReason()};
    };
    const QString file = tr("File"), query = tr("Query"), window = tr("Finestra"), help = tr("Aiuto");
    // The order here is the order on screen, for the menus as well as for their items. A separator
    // has an empty id and goes into the menu it names.
    m_entries = {
        item("file.newConnection", file, tr("Nuovo database"), QKeySequence(Qt::CTRL | Qt::Key_N)),
        item("file.newHost", file, tr("Nuovo server SSH"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N)),
        item("file.quickConnect", file, tr("Connessione rapida"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_N)),
        MenuEntry{{}, file, {}, {}, true, {}},
        item("file.importSSH", file, tr("Importa server da ~/.ssh/config")),
        item("file.importTablePlus", file, tr("Importa database da TablePlus")),
        MenuEntry{{}, file, {}, {}, true, {}},
        // Ctrl+W closes the window where no tab takes it (a database window's tabs do).
        item("file.closeWindow", file, tr("Chiudi finestra"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W)),
        MenuEntry{{}, file, {}, {}, true, {}},
        item("app.settings", file, tr("Impostazioni…"), QKeySequence(Qt::CTRL | Qt::Key_Comma)),
        item("app.quit", file, tr("Esci"), QKeySequence(Qt::CTRL | Qt::Key_Q)),
        item("query.newQuery", query, tr("Nuova query"), QKeySequence(Qt::CTRL | Qt::Key_T)),
        MenuEntry{{}, query, {}, {}, true, {}},
        item("query.runCurrent", query, tr("Esegui istruzione"), QKeySequence(Qt::CTRL | Qt::Key_Return)),
        item("query.runAll", query, tr("Esegui tutto"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return)),
        item("query.cancel", query, tr("Interrompi"), QKeySequence(Qt::CTRL | Qt::Key_Period)),
        MenuEntry{{}, query, {}, {}, true, {}},
        item("query.refresh", query, tr("Aggiorna"), QKeySequence(Qt::CTRL | Qt::Key_R)),
        item("query.toggleFilters", query, tr("Filtri"), QKeySequence(Qt::CTRL | Qt::Key_F)),
        item("query.apply", query, tr("Rivedi e applica modifiche"), QKeySequence(Qt::CTRL | Qt::Key_S)),
        MenuEntry{{}, query, {}, {}, true, {}},
        item("query.closeTab", query, tr("Chiudi scheda"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_W)),
        item("window.library", window, tr("Libreria"), QKeySequence(Qt::CTRL | Qt::Key_0)),
        item("window.thisComputer", window, tr("Questo computer")),
        item("app.about", help, tr("Informazioni su Pelmar")),
        item("app.updates", help, tr("Controlla aggiornamenti")),
        item("help.feedback", help, tr("Invia segnalazione o feedback")),
        item("help.site", help, tr("Sito di Pelmar")),
    };
}

QString MenuCommands::unavailableReason()
{
    return tr("Non ancora disponibile in questa versione di Pelmar.");
}

// Separators share the empty id, so an empty id finds nothing. The pointer leads into m_entries,
// which is filled once in the constructor: it stays valid as long as this object and shows later
// changes of state.
const MenuEntry *MenuCommands::entry(const QString &id) const
{
    for (const auto &e : m_entries)
        if (!e.id.isEmpty() && e.id == id)
            return &e;
    return nullptr;
}

bool MenuCommands::isEnabled(const QString &id) const
{
    const MenuEntry *e = entry(id);
    return e && e->enabled;
}

// An empty function withdraws the action and disables the entry with the default reason. An action
// under an id that no entry has is stored but never runs, since trigger asks the entry first.
void MenuCommands::setAction(const QString &id, std::function<void()> action)
{
    m_actions[id] = std::move(action);
    setAvailable(id, static_cast<bool>(m_actions[id]));
}

void MenuCommands::setAvailable(const QString &id, bool available, const QString &reason)
{
    for (auto &e : m_entries) {
        if (e.id != id || id.isEmpty())
            continue;
        // Availability also takes an action: setAvailable("query.runAll", true) before any
        // setAction leaves the entry disabled. count comes first because operator[] would insert
        // an empty function for an unknown id.
        const bool enabled = available && m_actions.count(id) && m_actions[id];
        const QString why = enabled ? QString() : (reason.isEmpty() ? unavailableReason() : reason);
        // Setting the same state again emits nothing, so the bars aren't refreshed for it.
        if (e.enabled == enabled && e.reason == why)
            return;
        e.enabled = enabled;
        e.reason = why;
        emit changed();
        return;
    }
}

bool MenuCommands::trigger(const QString &id)
{
    if (!isEnabled(id))
        return false;
    // The function can't be empty here: setAvailable enables an entry only when it has one to
    // call.
    m_actions[id]();
    return true;
}

bool MenuCommands::isShown(const MenuEntry &entry)
{
    return !(entry.id == QLatin1String("app.updates") && !entry.enabled);
}

void MenuCommands::build(QMenuBar &bar) const
{
    bar.clear();
    // The menus of the previous build go once their events are done (one of their entries may be
    // the one running now); nothing finds them by name meanwhile.
    // Only the menus a build made: the bar keeps menus of its own (its overflow menu).
    for (QMenu *old : bar.findChildren<QMenu *>(Qt::FindDirectChildrenOnly)) {
        if (!old->objectName().startsWith(QLatin1String("menu.")))
            continue;
        old->setObjectName(QString());
        // update searches the whole bar for actions by id, and could otherwise pick one from a
        // menu that is waiting for its deletion.
        for (QAction *action : old->actions())
            action->setObjectName(QString());
        old->deleteLater();
    }
    std::map<QString, QMenu *> menus;
    for (const auto &e : m_entries) {
        if (!isShown(e))
            continue;
        // A title seen for the first time gives a null slot, and the reference stores the new menu
        // in it. The bar follows the first entry of each title; the map's sorting plays no part.
        QMenu *&menu = menus[e.menu];
        if (!menu) {
            menu = bar.addMenu(e.menu);
            menu->setObjectName(QStringLiteral("menu.") + e.menu);
        }
        if (e.id.isEmpty()) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(e.text);
        action->setObjectName(e.id);
        action->setShortcut(e.shortcut);
        action->setEnabled(e.enabled);
        action->setToolTip(e.enabled ? e.text : e.reason);
        action->setStatusTip(e.enabled ? QString() : e.reason);
        // The handler runs long after this loop, so it takes its own copy of the id.
        const QString id = e.id;
        QPointer<const MenuCommands> self(this);
        QObject::connect(action, &QAction::triggered, &bar, [self, id] {
            if (self)
                const_cast<MenuCommands *>(self.data())->trigger(id);
        });
    }
    // Menus don't show tool tips by default, and the reason of a disabled entry would stay unseen
    // in them.
    for (auto *menu : bar.findChildren<QMenu *>())
        menu->setToolTipsVisible(true);
}

void MenuCommands::update(QMenuBar &bar) const
{
    std::vector<std::pair<QAction *, const MenuEntry *>> shown;
    for (const auto &e : m_entries) {
        if (e.id.isEmpty())
            continue;
        QAction *action = bar.findChild<QAction *>(e.id);
        // Either mismatch calls for a rebuild. Once "app.updates" gets its action it should show
        // but has no QAction yet; when it is disabled again the QAction is there but should not
        // be.
        if (isShown(e) != (action != nullptr)) {
            build(bar);
            return;
        }
        if (action)
            shown.emplace_back(action, &e);
    }
    // Reached only when the bar already holds the right items, so no item is touched before a
    // rebuild is ruled out.
    for (const auto &[action, e] : shown) {
        action->setEnabled(e->enabled);
        action->setToolTip(e->enabled ? e->text : e->reason);
        action->setStatusTip(e->enabled ? QString() : e->reason);
    }
}

void MenuCommands::install(QMainWindow &window)
{
    QMenuBar *bar = window.menuBar();
    build(*bar);
    QPointer<QMenuBar> guard(bar);
    // With the bar as context, the connection ends when the window's bar is destroyed, and other
    // windows keep theirs.
    connect(this, &MenuCommands::changed, bar, [this, guard] {
        if (guard)
            update(*guard);
    });
}

} // namespace pelmar::app
