#include "app/library/server_banner_view.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include "app/library/library_symbols.h"
#include "app/kit/badges.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

constexpr ColorPair secondaryAccent{0xFF82B3, 0xA3144D};

} // namespace

FeatureTileButton::FeatureTileButton(QWidget *parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(56);
    setMinimumWidth(0);
    setAttribute(Qt::WA_Hover);
}

void FeatureTileButton::setTile(const BannerTile &tile)
{
    m_tile = tile;
    setText(tile.title);
    setToolTip(tile.detail);
    update();
}

void FeatureTileButton::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    m_hovering = true;
    update();
}

void FeatureTileButton::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    m_hovering = false;
    update();
}

void FeatureTileButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor top = brandAccent.current(), bottom = brandAccent.current();
    top.setAlphaF(m_hovering ? 0.2 : 0.12);
    bottom.setAlphaF(m_hovering ? 0.09 : 0.045);
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(r, 12, 12);
    QColor line = EditorColors::foreground.current();
    line.setAlphaF(0.07);
    painter.setPen(QPen(line, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(r, 12, 12);
    paintSymbol(painter, QRectF(14, height() / 2.0 - 10, 20, 20), m_tile.symbol, brandAccent.current());
    // The title steps down in size before it is cut: a narrow window keeps "Panoramica" whole.
    const QRectF textRect(40, 0, width() - 40 - (m_hovering ? 24 : 10), height());
    QFont font = QApplication::font();
    const double base = font.pointSizeF();
    font.setWeight(QFont::DemiBold);
    for (const double scale : {1.25, 1.12, 1.0}) {
        font.setPointSizeF(base * scale);
        if (QFontMetricsF(font).horizontalAdvance(m_tile.title) <= textRect.width())
            break;
    }
    painter.setFont(font);
    painter.setPen(EditorColors::foreground.current());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, painter.fontMetrics().elidedText(m_tile.title, Qt::ElideRight, int(textRect.width())));
    if (m_hovering) {
        QColor arrow = secondaryText.current();
        arrow.setAlphaF(0.7);
        paintSymbol(painter, QRectF(width() - 8 - 10, 8, 10, 10), QStringLiteral("arrow.up.forward"), arrow);
    }
}

ServerBannerView::ServerBannerView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("library.banner"));
    setFixedHeight(128);
    setMinimumWidth(0);
    m_edit = new QPushButton(tr("Modifica"), this);
    m_edit->setObjectName(QStringLiteral("library.bannerEdit"));
    m_open = new QPushButton(tr("Apri server"), this);
    m_open->setObjectName(QStringLiteral("library.bannerOpen"));
    m_open->setDefault(false);
    applyAppearanceColors();
    connect(m_edit, &QPushButton::clicked, this, &ServerBannerView::editClicked);
    connect(m_open, &QPushButton::clicked, this, &ServerBannerView::openServerClicked);
    for (int i = 0; i < 3; ++i) {
        m_tiles[i] = new FeatureTileButton(this);
        m_tiles[i]->setObjectName(QStringLiteral("library.bannerTile.%1").arg(i));
        connect(m_tiles[i], &QAbstractButton::clicked, this, [this, i] {
            emit tileClicked(m_tiles[i]->tile(), QCursor::pos());
        });
    }
}

void ServerBannerView::setContent(ServerBannerContent content)
{
    m_content = std::move(content);
    m_edit->setVisible(m_content.showsEdit);
    for (int i = 0; i < 3; ++i) {
        const bool shown = i < int(m_content.tiles.size());
        m_tiles[i]->setVisible(shown);
        if (shown)
            m_tiles[i]->setTile(m_content.tiles[std::size_t(i)]);
    }
    setToolTip(m_content.place);
    placeChildren();
    update();
}

void ServerBannerView::setEditAvailable(bool available, const QString &reason)
{
    m_edit->setEnabled(available);
    m_edit->setToolTip(available ? QString() : reason);
}

void ServerBannerView::placeChildren()
{
    // Header row: 10 from the top, 32 tall; the buttons keep their width at every size.
    const int right = width() - 18;
    const QSize open = m_open->sizeHint();
    m_open->setGeometry(right - open.width(), 10 + (32 - open.height()) / 2, open.width(), open.height());
    const QSize edit = m_edit->sizeHint();
    m_edit->setGeometry(m_open->x() - 8 - edit.width(), 10 + (32 - edit.height()) / 2, edit.width(), edit.height());
    const double tileWidth = std::max(0.0, (width() - 36 - 28) / 3.0);
    for (int i = 0; i < 3; ++i)
        m_tiles[i]->setGeometry(int(18 + i * (tileWidth + 14)), 54, int(tileWidth), 56);
}

void ServerBannerView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeChildren();
}

void ServerBannerView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit backgroundClicked();
}

void ServerBannerView::applyAppearanceColors()
{
    m_open->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 6px; padding: 4px 12px; font-weight: bold; }")
                              .arg(brandAccent.current().name(), EditorColors::background.current().name()));
}

void ServerBannerView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSymbol(painter, QRectF(18, 10 + 4, 24, 24), m_content.symbol, secondaryAccent.current());
    const int buttonsLeft = m_content.showsEdit ? m_edit->x() : m_open->x();
    double x = 18 + 24 + 8;
    double tagWidth = 0;
    if (m_content.environment) {
        QFont tag = QApplication::font();
        tag.setPixelSize(10);
        tag.setWeight(QFont::DemiBold);
        const QString label = environmentLabel(*m_content.environment, false).toUpper();
        tagWidth = QFontMetricsF(tag).horizontalAdvance(label) + 0.4 * label.size() + 12;
    }
    QFont callout = QApplication::font();
    callout.setPointSizeF(callout.pointSizeF() * 0.93);
    painter.setFont(callout);
    const double room = std::max(0.0, buttonsLeft - 8 - x - (tagWidth > 0 ? tagWidth + 8 : 0));
    const QString place = painter.fontMetrics().elidedText(m_content.place, Qt::ElideMiddle, int(room));
    painter.setPen(secondaryText.current());
    const QRectF placeRect(x, 10, room, 32);
    painter.drawText(placeRect, Qt::AlignLeft | Qt::AlignVCenter, place);
    if (m_content.environment) {
        const double tagLeft = x + painter.fontMetrics().horizontalAdvance(place) + 8;
        paintEnvironmentTag(painter, QRectF(tagLeft, 10 + 8, tagWidth, 16), *m_content.environment, false, false);
    }
    QColor line = EditorColors::foreground.current();
    line.setAlphaF(0.12);
    // The bottom row filled, not stroked: Qt cuts an antialiased line across the window in pieces
    // for its painting threads and waits for them, which held up the window's first paint.
    painter.fillRect(QRect(0, height() - 1, width(), 1), line);
}

} // namespace pelmar::app
