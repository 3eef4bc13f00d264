/*
 * Draws and assembles the pieces of a connection's row: two painted widgets, the badge and the
 * card, and two helpers, one that empties a layout and one that builds the name and address
 * labels. The card paints only its ground and passes on double clicks; it adds no content of its
 * own. It reads its colour at each paint, while the address label takes its colour once, when it
 * is built.
 */
#include "app/kit/connection_row.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/kit/badges.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {
constexpr ColorPair rowFill{0x2B2D3A, 0xECECF1};
} // namespace

ConnectionBadgeView::ConnectionBadgeView(ConnectionProfile profile, QWidget *parent)
    : QWidget(parent), m_profile(std::move(profile))
{
    setFixedSize(26, 26);
}

void ConnectionBadgeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintConnectionBadge(painter, QRectF(0, 0, 26, 26), m_profile);
}

ConnectionCardRow::ConnectionCardRow(QWidget *parent, std::function<void()> onDoubleClick)
    : QFrame(parent), m_double(std::move(onDoubleClick))
{
}

void ConnectionCardRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(rowFill.current());
    painter.drawRoundedRect(rect(), 12, 12);
}

void ConnectionCardRow::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_double)
        m_double();
}

void clearRows(QLayout *rows)
{
    // takeAt() gives up the item but not the widget in it, so the two are released separately.
    // Hiding and unparenting take the widget off the screen now, although it lives until the event
    // loop deletes it.
    while (QLayoutItem *item = rows->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

// The labels belong to `parent`, but the layout is returned without an owner: the caller has to
// add it to another layout or set it on a widget.
QVBoxLayout *connectionTexts(const ConnectionProfile &profile, QWidget *parent, const QString &addressName)
{
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto *name = plainLabel(QString::fromStdString(profile.displayName()), parent);
    QFont medium = name->font();
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    auto *address = plainLabel(QString::fromStdString(profile.addressText()), parent);
    if (!addressName.isEmpty())
        address->setObjectName(addressName);
    QFont caption = address->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    address->setFont(caption);
    address->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText.current().name()));
    texts->addWidget(name);
    texts->addWidget(address);
    return texts;
}

} // namespace pelmar::app
