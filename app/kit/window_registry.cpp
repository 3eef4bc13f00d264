// Window kinds, their titles and sizes, and one window per identifier and value.
#include "app/kit/window_registry.h"

#include <QCoreApplication>

namespace pelmar::app {

const WindowSpec &windowSpec(WindowKind kind)
{
    // Function-local statics, so each title is translated once, on the first call, and later calls
    // return that same table. A translator installed after that call leaves these titles as they
    // are.
    static const auto tr = [](const char *text) { return QCoreApplication::translate("Windows", text); };
    static const std::map<WindowKind, WindowSpec> specs = {
        {WindowKind::library, {QStringLiteral("library"), QStringLiteral("Pelmar"), {1080, 680}, false}},
        {WindowKind::workspace, {QStringLiteral("workspace"), tr("Database"), {1280, 800}, true}},
        {WindowKind::files, {QStringLiteral("files"), tr("SFTP"), {1040, 680}, true}},
        {WindowKind::host, {QStringLiteral("host"), tr("Server"), {1040, 720}, true}},
        {WindowKind::settings, {QStringLiteral("settings"), tr("Impostazioni"), {900, 640}, false}},
        {WindowKind::syncMerge, {QStringLiteral("syncMerge"), tr("Unisci con il cloud"), {}, false}},
    };
    // at() throws for a kind with no entry, so a new WindowKind needs its row in the table before
    // anything asks for it.
    return specs.at(kind);
}

WindowRegistry::~WindowRegistry()
{
    // The windows are copied out and the map emptied first, and each window is disconnected before
    // its delete, so the destroyed handler set in open() doesn't run against a registry being torn
    // down. windowClosed is therefore not emitted for these windows.
    const auto open = windows();
    m_windows.clear();
    for (QWidget *window : open) {
        disconnect(window, nullptr, this, nullptr);
        delete window;
    }
}

void WindowRegistry::setFactory(WindowKind kind, Factory factory)
{
    m_factories[kind] = std::move(factory);
}

QWidget *WindowRegistry::window(WindowKind kind, const std::optional<Uuid> &value) const
{
    // A value passed for a single window is dropped, as open() does when it stores the key, so
    // both sides look up the same entry.
    const auto found = m_windows.find({kind, windowSpec(kind).group ? value : std::nullopt});
    return found == m_windows.end() ? nullptr : found->second.data();
}

std::vector<QWidget *> WindowRegistry::windows() const
{
    std::vector<QWidget *> open;
    for (const auto &[key, window] : m_windows)
        if (window)
            open.push_back(window.data());
    return open;
}

QWidget *WindowRegistry::open(WindowKind kind, const std::optional<Uuid> &value)
{
    const WindowSpec &spec = windowSpec(kind);
    if (spec.group && !value)
        return nullptr;
    const Key key{kind, spec.group ? value : std::nullopt};
    if (QWidget *existing = window(kind, key.second)) {
        raiseWindow(existing);
        return existing;
    }
    const auto factory = m_factories.find(kind);
    if (factory == m_factories.end() || !factory->second)
        return nullptr;
    QWidget *created = factory->second(key.second);
    if (!created)
        return nullptr;
    if (created->windowTitle().isEmpty())
        created->setWindowTitle(spec.title);
    // syncMerge has a default-constructed size, which is not valid, so that window keeps the size
    // its factory gave it.
    if (spec.defaultSize.isValid())
        created->resize(spec.defaultSize);
    created->setAttribute(Qt::WA_DeleteOnClose);
    created->setProperty("pelmarWindow", spec.identifier);
    if (key.second)
        created->setProperty("pelmarWindowValue", QString::fromStdString(key.second->text()));
    // Stored before windowOpened goes out, so a slot that asks window() or openCount() already
    // finds the new window.
    m_windows[key] = created;
    connect(created, &QObject::destroyed, this, [this, kind, key] {
        const auto found = m_windows.find(key);
        // Qt clears QPointers before it emits destroyed, so a null pointer here is the entry of
        // the window that just went. A live one belongs to a newer window under the same key and
        // stays.
        if (found != m_windows.end() && !found->second)
            m_windows.erase(found);
        emit windowClosed(kind);
    });
    emit windowOpened(created, kind);
    created->show();
    raiseWindow(created);
    return created;
}

void raiseWindow(QWidget *window)
{
    if (!window)
        return;
    // show() alone leaves a minimised window minimised.
    if (window->isMinimized())
        window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace pelmar::app
