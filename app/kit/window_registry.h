// WindowRegistry: the program's windows by identifier. "library", "settings" and "syncMerge" are
// single windows; "workspace", "files" and "host" are groups with one window per UUID, so opening
// one again brings the open window forward. Each kind's content comes from its factory.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "app/kit/window_kind.h"
#include "core/base/uuid.h"

namespace pelmar::app {

struct WindowSpec {
    QString identifier;
    QString title;
    QSize defaultSize;
    bool group = false;
};

const WindowSpec &windowSpec(WindowKind kind);

class WindowRegistry : public QObject {
    Q_OBJECT
public:
    // Builds a new top-level window; the registry sets its title (when empty), size and deletion
    // on close.
    using Factory = std::function<QWidget *(const std::optional<Uuid> &value)>;

    using QObject::QObject;
    ~WindowRegistry() override;

    void setFactory(WindowKind kind, Factory factory);

    // Opens the window or raises the open one. A group needs a value: without one nothing opens.
    QWidget *open(WindowKind kind, const std::optional<Uuid> &value = std::nullopt);
    QWidget *window(WindowKind kind, const std::optional<Uuid> &value = std::nullopt) const;
    // Every open window, of every kind.
    std::vector<QWidget *> windows() const;
    int openCount() const { return static_cast<int>(windows().size()); }

signals:
    void windowOpened(QWidget *window, pelmar::app::WindowKind kind);
    void windowClosed(pelmar::app::WindowKind kind);

private:
    using Key = std::pair<WindowKind, std::optional<Uuid>>;
    std::map<WindowKind, Factory> m_factories;
    std::map<Key, QPointer<QWidget>> m_windows;
};

// Brings a window to the front, restoring it when minimised.
void raiseWindow(QWidget *window);

} // namespace pelmar::app
