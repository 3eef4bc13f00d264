// HostWindow: the window of one server, or of this computer: a sidebar of sections and the
// selected section's pane, titled with the server's name and facts, with the server's environment
// in its toolbar. The file browser and terminal layers are created the first time their section
// is shown and then kept, so their sessions survive switching sections. Other windows send it to
// a section through the application model's section requests.
#pragma once

#include <QMainWindow>
#include <memory>

#include "app/server/host_model.h"
#include "app/server/host_sections.h"
#include "app/kit/window_kind.h"

class QLabel;
class QListWidget;
class QStackedWidget;
class QToolBar;

namespace pelmar::app {

class HostOverviewView;
class HostDatabasesView;

class HostWindow : public QMainWindow {
    Q_OBJECT
public:
    HostWindow(AppModel &app, const Uuid &hostID, OpenWindow openWindow, HostModel::Services services = {},
               HostSectionFactories factories = HostSectionFactories::builtIn(), QWidget *parent = nullptr);
    ~HostWindow() override;

    HostModel &model() { return *m_model; }
    QListWidget *sidebar() const { return m_sidebar; }
    // The pane in front (the overview while no row is selected); null for an empty detail.
    QWidget *currentPane() const;
    HostOverviewView *overview() const { return m_overview; }
    QWidget *filesLayer() const { return m_files; }
    QWidget *terminalLayer() const { return m_terminal; }
    QWidget *servicesPane() const { return m_services; }
    HostDatabasesView *databasesPane() const { return m_databases; }
    // What the files section says for a server removed from the library.
    static QString serverRemovedText();
    // The window's title with its subtitle.
    static QString windowTitleFor(const QString &title, const QString &subtitle);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildSidebar();
    void takeSectionRequest();
    void showSection();
    void syncSidebar();
    void refreshSidebarColors();
    void refreshTitle();
    void refreshToolbar();

    AppModel &m_app;
    OpenWindow m_openWindow;
    HostSectionFactories m_factories;
    std::unique_ptr<HostModel> m_model;
    QListWidget *m_sidebar = nullptr;
    QStackedWidget *m_detail = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_unavailable = nullptr;
    HostOverviewView *m_overview = nullptr;
    HostDatabasesView *m_databases = nullptr;
    QWidget *m_services = nullptr;
    QWidget *m_files = nullptr;
    QWidget *m_terminal = nullptr;
    QToolBar *m_toolbar = nullptr;
    QLabel *m_environment = nullptr;
    bool m_syncingSidebar = false;
};

} // namespace pelmar::app
