// The list of a server's databases with their badges, addresses and "Connetti".
#include "app/server/host_databases_view.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/server/host_model.h"
#include "app/kit/badges.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

namespace {

// Shows a server's databases as rows with a badge, a name, an address and a connect button, or an
// empty page when there are none. The constructor builds both pages once, and refresh(), run there
// and on each libraryChanged signal, picks the page and rebuilds the rows only if something they
// show has changed. A click hands the connection's id to the window-opening callback given at
// construction.
QPixmap badgePixmap(const ConnectionProfile &profile, int size)
{
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1;
    // The pixmap is allocated in device pixels but painted in logical ones: size 28 at a ratio of
    // 2 gives 56 by 56 pixels, while the badge is still drawn in a 28 by 28 rectangle. The ratio
    // must be set before the painter starts.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintConnectionBadge(painter, QRectF(0, 0, size, size), profile);
    return pixmap;
}

QString secondaryStyle()
{
    return QStringLiteral("color: %1;").arg(secondaryText.current().name());
}

} // namespace

QString HostDatabasesView::emptyTitle()
{
    return tr("Nessun database");
}

QString HostDatabasesView::emptyDescription()
{
    return tr("Nessun database salvato usa questo server.");
}

HostDatabasesView::HostDatabasesView(HostModel &model, OpenWindow openWindow, QWidget *parent)
    : QWidget(parent), m_model(model), m_openWindow(std::move(openWindow))
{
    setObjectName(QStringLiteral("host.databases"));
    // One page at a time: the list, or the empty state when there is nothing to list.
    m_stack = new QStackedLayout(this);

    auto *scroll = new QScrollArea(this);
    m_scroll = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_list = new QWidget(scroll);
    m_list->setObjectName(QStringLiteral("host.databases.list"));
    auto *outer = new QVBoxLayout(m_list);
    outer->setContentsMargins(14, 10, 14, 10);
    // The rows have a layout of their own so that refresh() can empty it without removing the
    // stretch that keeps them at the top.
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(4);
    outer->addLayout(m_rows);
    outer->addStretch();
    scroll->setWidget(m_list);

    m_empty = new QWidget(this);
    m_empty->setObjectName(QStringLiteral("host.databases.empty"));
    auto *column = new QVBoxLayout(m_empty);
    column->addStretch();
    auto *icon = new QLabel(m_empty);
    icon->setPixmap(themedIcon(QStringLiteral("drive-harddisk"), secondaryText.current()).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto *title = new QLabel(emptyTitle(), m_empty);
    QFont bold = title->font();
    bold.setPointSizeF(bold.pointSizeF() + 4);
    bold.setBold(true);
    title->setFont(bold);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto *description = new QLabel(emptyDescription(), m_empty);
    description->setStyleSheet(secondaryStyle());
    description->setAlignment(Qt::AlignCenter);
    column->addWidget(description);
    column->addStretch();

    m_stack->addWidget(scroll);
    m_stack->addWidget(m_empty);
    connect(&m_model, &HostModel::libraryChanged, this, &HostDatabasesView::refresh);
    refresh();
}

void HostDatabasesView::refresh()
{
    const std::vector<ConnectionProfile> databases = m_model.databases();
    std::vector<std::string> shown;
    // One string per row, made of what the row displays or uses; engine, colour and icon stand for
    // the badge. Renaming a connection changes its string and causes a rebuild, while a change
    // outside these fields does not. Anything new shown in a row must be added here, or the row
    // would go stale.
    for (const ConnectionProfile &profile : databases)
        shown.push_back(profile.id.text() + '\n' + profile.displayName() + '\n' + profile.addressText() + '\n' +
                        std::to_string(int(profile.engine)) + '\n' + profile.color.value_or(std::string()) + '\n' +
                        profile.icon.value_or(std::string()));
    // Chosen before the early return: on a first refresh without databases both lists are empty
    // and therefore equal, and the empty page must still come up.
    m_stack->setCurrentWidget(databases.empty() ? m_empty : m_scroll);
    if (shown == m_shown)
        return;
    m_shown = std::move(shown);
    // takeAt() gives up the layout item but does not delete its widget, so both are deleted; the
    // row takes its labels and button along. A null item ends the loop.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const ConnectionProfile &profile : databases) {
        auto *row = new QWidget(m_list);
        row->setObjectName(QStringLiteral("host.databases.row"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 2, 0, 2);
        line->setSpacing(10);
        auto *badge = new QLabel(row);
        badge->setPixmap(badgePixmap(profile, 28));
        line->addWidget(badge);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(plainLabel(QString::fromStdString(profile.displayName()), row));
        auto *address = plainLabel(QString::fromStdString(profile.addressText()), row);
        QFont caption = address->font();
        caption.setPointSizeF(caption.pointSizeF() - 1.5);
        address->setFont(caption);
        address->setStyleSheet(secondaryStyle());
        texts->addWidget(address);
        line->addLayout(texts, 1);
        auto *connectButton = new QPushButton(tr("Connetti"), row);
        connectButton->setObjectName(QStringLiteral("host.databases.connect"));
        // Copied because profile refers to an element of a local vector, which is gone by the time
        // of a click.
        const Uuid id = profile.id;
        connect(connectButton, &QPushButton::clicked, this, [this, id] {
            if (m_openWindow)
                m_openWindow(WindowKind::workspace, id);
        });
        line->addWidget(connectButton);
        m_rows->addWidget(row);
    }
}

} // namespace pelmar::app
