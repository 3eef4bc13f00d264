// The recents strip's rows.
#include "app/links/quick_connections_strip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/app_model.h"
#include "app/kit/connection_row.h"
#include "app/kit/theme.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

namespace {

// Shows the app's quick connections as a list of cards, rebuilt whole whenever AppModel says they
// changed. Opening and saving go out through the two callbacks given at construction, and removal
// edits the app's list and then reports the edit. The strip is visible only while it is both
// allowed and non-empty, a test that refresh and setAllowed each apply.
constexpr ColorPair headerColor{0x6272A4, 0x635D97};

} // namespace

// Both callbacks are called without a check, and an empty std::function throws, so the caller must
// supply the two.
QuickConnectionsStrip::QuickConnectionsStrip(AppModel &app, OpenWindow openWindow, Save save, QWidget *parent)
    : QWidget(parent), m_app(app), m_openWindow(std::move(openWindow)), m_save(std::move(save))
{
    setObjectName(QStringLiteral("library.quickStrip"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 14, 18, 0);
    column->setSpacing(8);
    auto *header = new QLabel(tr("Connessioni rapide"), this);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    header->setStyleSheet(QStringLiteral("color: %1").arg(headerColor.current().name()));
    column->addWidget(header);
    // The rows have a layout of their own, so clearing them leaves the header in place.
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(8);
    column->addLayout(m_rows);
    connect(&m_app, &AppModel::quickConnectionsChanged, this, &QuickConnectionsStrip::refresh);
    // The signal tells only of later changes; the connections already present are drawn here.
    refresh();
}

void QuickConnectionsStrip::open(const Uuid &id)
{
    m_openWindow(WindowKind::workspace, id);
}

void QuickConnectionsStrip::setAllowed(bool allowed)
{
    m_allowed = allowed;
    setVisible(m_allowed && !m_app.quickConnections().items().empty());
}

void QuickConnectionsStrip::refresh()
{
    clearRows(m_rows);
    const auto &items = m_app.quickConnections().items();
    // m_allowed is tested here too, or a new connection would bring back a strip that
    // setAllowed(false) had hidden.
    setVisible(m_allowed && !items.empty());
    for (const auto &item : items) {
        // Copied, because the handlers run after this loop has ended, when the reference into the
        // list may no longer hold.
        const Uuid id = item.id;
        auto *row = new ConnectionCardRow(this, [this, id] { open(id); });
        row->setObjectName(QStringLiteral("quick.row"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(12, 8, 12, 8);
        layout->setSpacing(10);
        layout->addWidget(new ConnectionBadgeView(item, row));
        layout->addLayout(connectionTexts(item, row));
        layout->addStretch(1);
        auto *openButton = new QPushButton(tr("Apri"), row);
        openButton->setObjectName(QStringLiteral("quick.rowOpen"));
        openButton->setMinimumWidth(56);
        auto *saveButton = new QPushButton(tr("Salva"), row);
        saveButton->setObjectName(QStringLiteral("quick.rowSave"));
        saveButton->setMinimumWidth(56);
        saveButton->setToolTip(tr("Salva nella libreria, con il modulo già compilato"));
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("quick.rowRemove"));
        remove->setAutoRaise(true);
        remove->setIcon(desktopIcon(QStringLiteral("window-close")));
        // Shown only when the desktop theme has no such icon: a tool button with a null icon falls
        // back to its text.
        remove->setText(QStringLiteral("✕"));
        remove->setToolTip(tr("Togli dai Recenti"));
        layout->addWidget(openButton);
        layout->addWidget(saveButton);
        layout->addWidget(remove);
        connect(openButton, &QPushButton::clicked, this, [this, id] { open(id); });
        // The handler keeps its own copy, so "Salva" passes on the profile as it was when the row
        // was built.
        const ConnectionProfile profile = item;
        connect(saveButton, &QPushButton::clicked, this, [this, profile] { m_save(profile); });
        connect(remove, &QToolButton::clicked, this, [this, id] {
            m_app.quickConnections().remove(id);
            m_app.quickConnectionsEdited();
        });
        m_rows->addWidget(row);
    }
}

} // namespace pelmar::app
