// Builds the tabs and keeps the visible one equal to the router's.
#include "app/shell/settings_window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/assistant/assistant_settings_pane.h"
#include "app/settings/settings_pages.h"
#include "app/settings/settings_pages_model.h"
#include "app/shell/about_pane.h"
#include "app/kit/app_model.h"
#include "app/shell/settings_router.h"

namespace pelmar::app {

QString SettingsWindow::tabLabel(const QString &identifier)
{
    static const std::map<QString, const char *> labels = {
        {QStringLiteral("general"), "Generale"}, {QStringLiteral("safety"), "Sicurezza"},
        {QStringLiteral("editor"), "Editor"},     {QStringLiteral("assistant"), "Assistente"},
        {QStringLiteral("monitor"), "Monitoraggio"}, {QStringLiteral("mail"), "Posta"},
        {QStringLiteral("ssh"), "SSH"},           {QStringLiteral("updates"), "Aggiornamenti"},
        {QStringLiteral("about"), "Informazioni"},
    };
    const auto found = labels.find(identifier);
    return found == labels.end() ? identifier : QCoreApplication::translate("Settings", found->second);
}

SettingsWindow::SettingsWindow(SettingsRouter &router, AppModel *app, QWidget *parent)
    : QWidget(parent), m_tabs(new QTabWidget(this))
{
    if (app)
        m_pages = new SettingsPagesModel(*app, this);
    setObjectName(QStringLiteral("settings.window"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);
    m_tabs->setObjectName(QStringLiteral("settings.tabs"));
    m_tabs->setDocumentMode(true);
    layout->addWidget(m_tabs);
    const auto scrolled = [this](QWidget *content) {
        auto *scroll = new QScrollArea(m_tabs);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(content);
        return scroll;
    };
    for (const QString &identifier : SettingsRouter::tabs()) {
        QWidget *page = nullptr;
        if (identifier == QLatin1String("about")) {
            page = scrolled(new AboutPane);
        } else if (identifier == QLatin1String("assistant") && app) {
            page = scrolled(new AssistantSettingsPane(app->localModels()));
        } else if (QWidget *form = m_pages ? SettingsPages::build(identifier, *m_pages, nullptr) : nullptr) {
            page = scrolled(form);
        } else {
            auto *note = new QLabel(
                QCoreApplication::translate("Settings", "Queste impostazioni non sono ancora disponibili in questa versione."),
                m_tabs);
            note->setAlignment(Qt::AlignCenter);
            note->setWordWrap(true);
            page = note;
        }
        page->setObjectName(QStringLiteral("settings.") + identifier);
        page->setProperty("settingsTab", identifier);
        m_tabs->addTab(page, tabLabel(identifier));
    }
    const auto show = [this](const QString &identifier) {
        const int index = static_cast<int>(SettingsRouter::tabs().indexOf(identifier));
        if (index >= 0 && m_tabs->currentIndex() != index)
            m_tabs->setCurrentIndex(index);
    };
    show(router.tab());
    connect(&router, &SettingsRouter::tabChanged, this, show);
    QPointer<SettingsRouter> guard(&router);
    connect(m_tabs, &QTabWidget::currentChanged, this, [guard](int index) {
        if (guard && index >= 0 && index < SettingsRouter::tabs().size())
            guard->setTab(SettingsRouter::tabs().at(index));
    });
}

} // namespace pelmar::app
