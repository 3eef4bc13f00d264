// RedisTypeBadge: the small coloured label of a Redis key type (its abbreviation in white on the
// type's colour), drawn by the key list's rows and shown at the head of the value view.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "core/redis/redis_key.h"

class QPainter;

namespace pelmar::app {

struct RedisTypeBadgeLook {
    QString abbreviation;
    QColor fill;
};

// The abbreviation and fill of a type in the given appearance.
RedisTypeBadgeLook redisTypeBadgeLook(RedisKeyType type, bool darkAppearance);
QString redisTypeLabel(RedisKeyType type);
// Draws the 30 × 15 badge with its top-left corner at `topLeft`.
void paintRedisTypeBadge(QPainter &painter, QPointF topLeft, RedisKeyType type);

class RedisTypeBadge : public QWidget {
    Q_OBJECT
public:
    static constexpr int badgeWidth = 30;
    static constexpr int badgeHeight = 15;

    explicit RedisTypeBadge(QWidget *parent = nullptr);
    void setType(RedisKeyType type);
    RedisKeyType type() const { return m_type; }
    QSize sizeHint() const override { return {badgeWidth, badgeHeight}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    RedisKeyType m_type = RedisKeyType::unknown;
};

} // namespace pelmar::app
