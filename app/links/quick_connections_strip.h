// QuickConnectionsStrip: the recent quick connections in the library's content, newest first:
// the engine badge, name and address, "Apri", "Salva" and the removal. Hidden when there are none.
#pragma once

#include <QFrame>
#include <functional>

#include "app/kit/window_kind.h"
#include "core/library/connection_profile.h"

class QVBoxLayout;

namespace pelmar::app {

class AppModel;

class QuickConnectionsStrip : public QWidget {
    Q_OBJECT
public:
    using Save = std::function<void(const ConnectionProfile &)>;
    QuickConnectionsStrip(AppModel &app, OpenWindow openWindow, Save save, QWidget *parent = nullptr);

    // Rebuilds the rows from the recents.
    void refresh();
    void open(const Uuid &id);
    // Shown only where the library places it (and only with rows).
    void setAllowed(bool allowed);

private:
    AppModel &m_app;
    OpenWindow m_openWindow;
    Save m_save;
    QVBoxLayout *m_rows = nullptr;
    bool m_allowed = true;
};

} // namespace pelmar::app
