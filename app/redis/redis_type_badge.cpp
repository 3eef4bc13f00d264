// The type badge's colours and drawing.
#include "app/redis/redis_type_badge.h"

#include <QPainter>
#include <QPainterPath>

#include "app/kit/theme.h"

namespace pelmar::app {

// Maps a Redis key type to a short code and a fill colour, and paints the two as a small badge.
// paintRedisTypeBadge draws for any caller with a painter, and the widget's paintEvent uses it
// too, so both badges look alike. The appearance is looked up at each painting and not stored, so
// a repaint is enough to follow a change between dark and light.
RedisTypeBadgeLook redisTypeBadgeLook(RedisKeyType type, bool dark)
{
    // The system colours of the platform's palette, in their dark and light forms.
    const auto pick = [dark](QRgb darkColor, QRgb lightColor) {
        return QColor::fromRgb(dark ? darkColor : lightColor);
    };
    switch (type) {
    case RedisKeyType::string: return {QStringLiteral("STR"), pick(0x0A84FF, 0x007AFF)};
    case RedisKeyType::list: return {QStringLiteral("LIST"), pick(0x30D158, 0x28A745)};
    case RedisKeyType::set: return {QStringLiteral("SET"), pick(0xFF9F0A, 0xF08A00)};
    case RedisKeyType::zset: return {QStringLiteral("ZSET"), pick(0xBF5AF2, 0xAF52DE)};
    case RedisKeyType::hash: return {QStringLiteral("HASH"), EditorColors::pink.resolve(dark)};
    case RedisKeyType::stream: return {QStringLiteral("XS"), pick(0x40C8E0, 0x30A8BE)};
    case RedisKeyType::none:
    case RedisKeyType::unknown: break;
    }
    // A value outside the enumerators also ends up here, as the switch has no default.
    return {QStringLiteral("?"), pick(0x8E8E93, 0x8E8E93)};
}

QString redisTypeLabel(RedisKeyType type)
{
    const auto text = label(type);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void paintRedisTypeBadge(QPainter &painter, QPointF topLeft, RedisKeyType type)
{
    const RedisTypeBadgeLook look = redisTypeBadgeLook(type, darkAppearanceInUse());
    const QRectF box(topLeft, QSizeF(RedisTypeBadge::badgeWidth, RedisTypeBadge::badgeHeight));
    // The painter may be shared with other drawing, so its brush, pen, font and hints are put back
    // at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(look.fill);
    painter.drawRoundedRect(box, 4, 4);
    QFont font = painter.font();
    // A pixel size keeps the letters in proportion to the box, which is fixed in pixels.
    font.setPixelSize(9);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, look.abbreviation);
    painter.restore();
}

RedisTypeBadge::RedisTypeBadge(QWidget *parent) : QWidget(parent)
{
    setFixedSize(badgeWidth, badgeHeight);
    // Going through setType gives the badge its tooltip from the start.
    setType(RedisKeyType::unknown);
}

void RedisTypeBadge::setType(RedisKeyType type)
{
    m_type = type;
    setToolTip(redisTypeLabel(type));
    update();
}

void RedisTypeBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintRedisTypeBadge(painter, QPointF(0, 0), m_type);
}

} // namespace pelmar::app
