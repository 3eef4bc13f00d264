// HostDatabasesView: the databases section of a server window: the saved connections that go
// through the server (or, for this computer, those on this computer), in library order, each with
// "Connetti", which opens the connection's own window. It follows the library as it changes.
#pragma once

#include <QWidget>
#include <vector>

#include "app/kit/window_kind.h"

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace pelmar::app {

class HostModel;

class HostDatabasesView : public QWidget {
    Q_OBJECT
public:
    HostDatabasesView(HostModel &model, OpenWindow openWindow, QWidget *parent = nullptr);

    static QString emptyTitle();
    static QString emptyDescription();

private:
    void refresh();

    HostModel &m_model;
    OpenWindow m_openWindow;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QWidget *m_empty = nullptr;
    QWidget *m_scroll = nullptr;
    QStackedLayout *m_stack = nullptr;
    // The listed connections' identities and texts, to rebuild only on a change.
    std::vector<std::string> m_shown;
};

} // namespace pelmar::app
