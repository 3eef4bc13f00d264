// ReceivedSharesStrip: "Condivisi con te" in the library's section of all databases: the databases
// other people share with the user, as the sharing store holds them, each with "Apri" and
// "Lascia", and what the last refresh refused. Nothing at all when there is nothing to show. A
// received database that goes through an SSH server or uses local paths shows them, and asks,
// before its window opens: a shared record never runs anything by itself.
#pragma once

#include <QWidget>

#include "app/kit/window_kind.h"

class QLabel;
class QVBoxLayout;

namespace pelmar {
struct ReceivedShare;
}

namespace pelmar::app {

class AppModel;

class ReceivedSharesStrip : public QWidget {
    Q_OBJECT
public:
    ReceivedSharesStrip(AppModel &app, OpenWindow openWindow, QWidget *parent = nullptr);

    // The library shows the strip in its section of all databases only.
    void setAllowed(bool allowed);

private:
    void refresh();
    void open(const ReceivedShare &share);

    AppModel &m_app;
    OpenWindow m_openWindow;
    QVBoxLayout *m_rows = nullptr;
    QLabel *m_refusals = nullptr;
    bool m_allowed = false;
};

} // namespace pelmar::app
