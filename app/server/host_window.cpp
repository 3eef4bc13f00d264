// The server window: sidebar, detail layers, section requests, title and toolbar.
#include "app/server/host_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <utility>

#include "app/server/host_databases_view.h"
#include "app/server/host_overview_view.h"
#include "app/kit/badges.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

namespace {

// Runs a server window around one HostModel, whose section decides what is shown. A sidebar click
// and a section request from the app both end in setSection, and the model's sectionChanged then
// updates the sidebar selection and the detail stack. The overview is built with the window, the
// other layers on their first visit, and a built layer stays in the stack, hidden, while another
// one shows. The layers hold a reference to the model, so they must be destroyed before it.
// Closing first asks the terminal, files and services layers, and polling stops only once they
// agree.
constexpr int sectionRole = Qt::UserRole + 1;

QString sectionIcon(HostSection section)
{
    switch (section) {
    case HostSection::overview: return QStringLiteral("utilities-system-monitor");
    case HostSection::files: return QStringLiteral("folder-remote");
    case HostSection::services: return QStringLiteral("system-run");
    case HostSection::terminal: return QStringLiteral("utilities-terminal");
    case HostSection::databases: return QStringLiteral("drive-harddisk");
    }
    return {};
}

QString sectionName(HostSection section)
{
    switch (section) {
    case HostSection::overview: return QStringLiteral("overview");
    case HostSection::files: return QStringLiteral("files");
    case HostSection::services: return QStringLiteral("services");
    case HostSection::terminal: return QStringLiteral("terminal");
    case HostSection::databases: return QStringLiteral("databases");
    }
    return {};
}

QPixmap environmentPixmap(ConnectionEnvironment environment)
{
    const QString text = environmentLabel(environment, false).toUpper();
    QFont font = QGuiApplication::font();
    font.setPointSizeF(font.pointSizeF() - 2);
    font.setBold(true);
    // The 16 pixels are the room left beside the text, 8 on each side if it is centred.
    const int width = QFontMetrics(font).horizontalAdvance(text) + 16;
    const qreal ratio = qGuiApp->devicePixelRatio();
    // Allocated in device pixels, then given the ratio so that painting goes on in logical ones: a
    // 40 pixel text makes a tag of 56 by 18, held in 112 by 36 pixels at ratio 2.
    QPixmap pixmap(QSize(width, 18) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined contents, so it is cleared before the tag is drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(font);
    paintEnvironmentTag(painter, QRectF(0, 0, width, 18), environment, false, false);
    return pixmap;
}

} // namespace

QString HostWindow::windowTitleFor(const QString &title, const QString &subtitle)
{
    return subtitle.isEmpty() ? title : title + QStringLiteral(" — ") + subtitle;
}

// The model is created in the initialiser list because the sidebar and the overview below are
// built from it. The signals are connected once the widgets their handlers touch exist, and the
// closing calls fill in the state that no signal has announced yet.
HostWindow::HostWindow(AppModel &app, const Uuid &hostID, OpenWindow openWindow, HostModel::Services services,
                       HostSectionFactories factories, QWidget *parent)
    : QMainWindow(parent), m_app(app), m_openWindow(std::move(openWindow)), m_factories(std::move(factories)),
      m_model(std::make_unique<HostModel>(app, hostID, std::move(services)))
{
    setObjectName(QStringLiteral("host.window"));
    setMinimumSize(720, 460);

    m_toolbar = addToolBar(tr("Barra degli strumenti"));
    m_toolbar->setObjectName(QStringLiteral("host.toolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    auto *spacer = new QWidget(m_toolbar);
    // Takes the free width and so pushes the environment tag to the far end of the toolbar.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(spacer);
    m_environment = new QLabel(m_toolbar);
    m_environment->setObjectName(QStringLiteral("host.environment"));
    m_toolbar->addWidget(m_environment);

    auto *splitter = new QSplitter(this);
    splitter->setObjectName(QStringLiteral("host.splitter"));
    splitter->setChildrenCollapsible(false);
    buildSidebar();
    splitter->addWidget(m_sidebar);
    m_detail = new QStackedWidget(splitter);
    m_detail->setObjectName(QStringLiteral("host.detail"));
    m_empty = new QWidget(m_detail);
    m_empty->setObjectName(QStringLiteral("host.empty"));
    auto *emptyColumn = new QVBoxLayout(m_empty);
    m_unavailable = new QLabel(m_empty);
    m_unavailable->setObjectName(QStringLiteral("host.unavailable"));
    m_unavailable->setAlignment(Qt::AlignCenter);
    m_unavailable->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    emptyColumn->addWidget(m_unavailable);
    // The page for a section without a pane; showSection puts the reason, if there is one, in its
    // label.
    m_detail->addWidget(m_empty);
    // The overview is the first thing shown: built now, so the window opens on it.
    m_overview = new HostOverviewView(*m_model, m_detail);
    m_detail->addWidget(m_overview);
    m_detail->setCurrentWidget(m_overview);
    splitter->addWidget(m_detail);
    // Only the detail side takes up the extra width when the window grows.
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({190, 850});
    setCentralWidget(splitter);

    connect(m_model.get(), &HostModel::sectionChanged, this, [this] {
        syncSidebar();
        showSection();
    });
    connect(m_model.get(), &HostModel::changed, this, &HostWindow::refreshTitle);
    connect(m_model.get(), &HostModel::libraryChanged, this, [this] {
        refreshToolbar();
        // A server gone from the library takes its file browser with it.
        if (m_model->section() == HostSection::files)
            showSection();
    });
    connect(&m_app, &AppModel::hostSectionRequestsChanged, this, [this] {
        // A hidden window leaves the request where it is and takes it in showEvent.
        if (isVisible())
            takeSectionRequest();
    });
    syncSidebar();
    refreshTitle();
    refreshToolbar();
}

HostWindow::~HostWindow()
{
    m_model->stopPolling();
    // Signals sent during the teardown must not reach handlers that use the widgets deleted below.
    QObject::disconnect(m_model.get(), nullptr, this, nullptr);
    // The sections' views read the model until their last moment (the services pane drops its
    // settings observer through it): they go before the model, not after it with the children.
    m_overview = nullptr;
    // These point to children of the stack, so they are cleared before it is deleted and nothing
    // can reach a dead layer through them.
    m_databases = nullptr;
    m_services = m_files = m_terminal = nullptr;
    delete std::exchange(m_detail, nullptr);
}

void HostWindow::buildSidebar()
{
    m_sidebar = new QListWidget(this);
    m_sidebar->setObjectName(QStringLiteral("host.sidebar"));
    m_sidebar->setFrameShape(QFrame::NoFrame);
    m_sidebar->setMinimumWidth(170);
    m_sidebar->setMaximumWidth(240);
    m_sidebar->setIconSize(QSize(16, 16));
    m_sidebar->setSpacing(1);
    for (const HostSection section : m_model->sidebarSections()) {
        auto *item = new QListWidgetItem(HostModel::sectionTitle(section), m_sidebar);
        // Rows are matched to sections by this value, not by position, so the order of the sidebar
        // is free to change.
        item->setData(sectionRole, int(section));
        item->setData(Qt::AccessibleDescriptionRole, sectionName(section));
        item->setSizeHint(QSize(0, 30));
        if (!m_factories.isAvailable(section)) {
            // The row can be neither clicked nor selected, but a section request may still lead to
            // it, which is why showSection has a text for that case as well.
            item->setFlags(item->flags() & ~Qt::ItemIsEnabled & ~Qt::ItemIsSelectable);
            item->setToolTip(HostSectionFactories::unavailableReason());
        }
    }
    refreshSidebarColors();
    connect(m_sidebar, &QListWidget::itemSelectionChanged, this, [this] {
        if (m_syncingSidebar)
            return;
        const auto selected = m_sidebar->selectedItems();
        // An empty selection clears the model's section, and showSection then falls back to the
        // overview.
        m_model->setSection(selected.isEmpty()
                                ? std::nullopt
                                : std::optional(static_cast<HostSection>(selected.front()->data(sectionRole).toInt())));
    });
}

void HostWindow::refreshSidebarColors()
{
    // Starts from the application's palette, because the list's own was already altered by an
    // earlier run.
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    m_sidebar->setPalette(palette);
    for (int row = 0; row < m_sidebar->count(); ++row) {
        QListWidgetItem *item = m_sidebar->item(row);
        const QString name = sectionIcon(static_cast<HostSection>(item->data(sectionRole).toInt()));
        // The accent on the sidebar; on the accent of a selected row, the window's own colour.
        QIcon icon;
        // The colours are baked into the pixmaps, so a palette change needs new icons and not just
        // a repaint.
        icon.addPixmap(tintedIcon(name, brandAccent.current()).pixmap(16, 16), QIcon::Normal);
        icon.addPixmap(tintedIcon(name, palette.color(QPalette::Window)).pixmap(16, 16), QIcon::Selected);
        item->setIcon(icon);
    }
}

void HostWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // The sidebar is checked because the event may come before it is built.
    if (event->type() == QEvent::PaletteChange && m_sidebar)
        refreshSidebarColors();
}

void HostWindow::syncSidebar()
{
    // Clearing the selection emits itemSelectionChanged; without the flag the handler would write
    // an empty section back to the model in the middle of the update.
    m_syncingSidebar = true;
    m_sidebar->clearSelection();
    if (const auto section = m_model->section())
        for (int row = 0; row < m_sidebar->count(); ++row)
            if (QListWidgetItem *item = m_sidebar->item(row); item->data(sectionRole).toInt() == int(*section)) {
                item->setSelected(true);
                // Keyboard movement starts from the current item, so it has to follow the
                // selection.
                m_sidebar->setCurrentItem(item);
            }
    m_syncingSidebar = false;
}

// Null means that the empty page is showing.
QWidget *HostWindow::currentPane() const
{
    QWidget *current = m_detail->currentWidget();
    return current == m_empty ? nullptr : current;
}

// Finds the pane of the model's section, building it if this is the first visit, and shows the
// empty page when there is none. The database layer is created here directly; services, terminal
// and files come from their factories.
void HostWindow::showSection()
{
    const HostSection section = m_model->section().value_or(HostSection::overview);
    QWidget *pane = nullptr;
    QString note;
    switch (section) {
    case HostSection::overview: pane = m_overview; break;
    case HostSection::databases:
        if (!m_databases) {
            m_databases = new HostDatabasesView(*m_model, m_openWindow, m_detail);
            m_detail->addWidget(m_databases);
        }
        pane = m_databases;
        break;
    case HostSection::services:
        // The factory's result is tested as well: on null nothing is added, and the next visit
        // tries again.
        if (!m_services && m_factories.services)
            if ((m_services = m_factories.services(*m_model, m_detail)))
                m_detail->addWidget(m_services);
        pane = m_services;
        break;
    case HostSection::terminal:
        if (!m_terminal && m_factories.terminal)
            if ((m_terminal = m_factories.terminal(*m_model, m_detail)))
                m_detail->addWidget(m_terminal);
        pane = m_terminal;
        break;
    case HostSection::files: {
        // Only a server of the library has files to browse; this computer's window has none.
        const auto server = m_model->server();
        if (server && !m_files && m_factories.files)
            if ((m_files = m_factories.files(*m_model, *server, m_openWindow, m_detail)))
                m_detail->addWidget(m_files);
        // When the server leaves the library, a browser already built is kept in m_files but no
        // longer shown, so the empty page takes its place.
        pane = server ? m_files : nullptr;
        break;
    }
    }
    // A feature that is not in this build is the first reason given; the removed server is named
    // only if the file browser does exist. The window of this computer gets an empty note.
    if (!pane && !m_model->isThisComputer() && !m_factories.isAvailable(section))
        note = HostSectionFactories::unavailableReason();
    else if (!pane && section == HostSection::files && !m_model->isThisComputer() && !m_model->server())
        note = serverRemovedText();
    m_unavailable->setText(note);
    m_detail->setCurrentWidget(pane ? pane : m_empty);
}

QString HostWindow::serverRemovedText()
{
    return tr("Questo server non è più nella libreria: i suoi file non si possono sfogliare da questa finestra.");
}

void HostWindow::takeSectionRequest()
{
    if (const auto request = m_app.takeSectionRequest(m_model->hostID()))
        m_model->setSection(*request);
}

void HostWindow::refreshTitle()
{
    const QString title = windowTitleFor(m_model->title(), m_model->subtitle());
    // The model's changed signal also covers things other than the title, so an equal title is not
    // set again.
    if (windowTitle() != title)
        setWindowTitle(title);
}

void HostWindow::refreshToolbar()
{
    const auto server = m_model->server();
    // Without a library server there is no environment to show, and the toolbar holds nothing
    // else.
    m_toolbar->setVisible(bool(server));
    if (!server)
        return;
    m_environment->setPixmap(environmentPixmap(server->environment));
    // The tag is only a picture, so screen readers get its text from here; the tooltip reuses it.
    m_environment->setAccessibleName(tr("Ambiente %1").arg(environmentLabel(server->environment, false)));
    m_environment->setToolTip(m_environment->accessibleName());
}

void HostWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    takeSectionRequest();
}

void HostWindow::closeEvent(QCloseEvent *event)
{
    // A layer with pending work (a running session, a transfer) asks in its own close event and
    // ignores it to keep the window open.
    for (QWidget *layer : {m_terminal, m_files, m_services}) {
        if (!layer)
            continue;
        // A new close event starts out accepted, so a layer that does nothing special agrees.
        // sendEvent returns after the layer has handled it, and the answer can be read at once.
        QCloseEvent asked;
        QCoreApplication::sendEvent(layer, &asked);
        if (!asked.isAccepted()) {
            // The first refusal ends the round: if the terminal refuses, files and services are
            // not asked.
            event->ignore();
            return;
        }
    }
    // Placed after the round, so a refused close leaves the polling of the open window running.
    m_model->stopPolling();
    QMainWindow::closeEvent(event);
}

} // namespace pelmar::app
