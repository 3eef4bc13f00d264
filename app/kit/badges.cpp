// Colours, tag rules and the badge drawings.
#include "app/kit/badges.h"

#include <QCoreApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/kit/connection_icons.h"
#include "app/kit/theme.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

// Maps engines, environments and stored hex text to colours and labels, and paints the small marks
// built from them. A connection badge tries its custom icon first, then falls back to the engine
// badge, tinted by the profile's colour if that parses and by `engineColor` if not. The
// environment tag takes its text and tint from two functions that must rank production and local
// alike. The painters save and restore the caller's `QPainter`, so their pens, fonts and clips do
// not leak into later drawing.
QColor engineColor(DatabaseEngine engine)
{
    switch (engine) {
    case DatabaseEngine::postgresql: return QColor::fromRgbF(0.20f, 0.40f, 0.62f);
    case DatabaseEngine::mysql: return QColor::fromRgbF(0.00f, 0.46f, 0.56f);
    case DatabaseEngine::mariadb: return QColor::fromRgbF(0.62f, 0.40f, 0.27f);
    case DatabaseEngine::sqlite: return QColor::fromRgbF(0.13f, 0.55f, 0.80f);
    case DatabaseEngine::redis: return QColor::fromRgbF(0.80f, 0.22f, 0.18f);
    case DatabaseEngine::mongodb: return QColor::fromRgbF(0.24f, 0.58f, 0.30f);
    default: break;
    }
    // Engines without a case above use their brand colour; a missing or unparsable one ends in
    // grey.
    if (const auto hex = brandColorHex(engine))
        if (const auto color = colorFromHex(QString::fromUtf8(hex->data(), static_cast<qsizetype>(hex->size()))))
            return *color;
    return QColor(Qt::gray);
}

std::optional<QColor> colorFromHex(const QString &text)
{
    qsizetype start = 0, end = text.size();
    // `Separator_Space` also covers characters such as the no-break space, while line breaks
    // belong to other categories and so make the text fail later.
    const auto horizontalSpace = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    while (start < end && horizontalSpace(text[start]))
        ++start;
    while (end > start && horizontalSpace(text[end - 1]))
        --end;
    QString digits = text.mid(start, end - start);
    if (digits.startsWith(u'#'))
        digits.remove(0, 1);
    // This check must precede the reads of `digits[0]`, which would be out of range on empty text.
    // It also limits the value to 24 bits, so the accumulation below cannot overflow.
    if (digits.size() != 6)
        return std::nullopt;
    qsizetype i = 0;
    // A sign uses up one of the six places, leaving five digits: "+12345" gives 0x012345.
    bool negative = false;
    if (digits[0] == u'+') {
        i = 1;
    } else if (digits[0] == u'-') {
        negative = true;
        i = 1;
    }
    quint32 value = 0;
    for (; i < digits.size(); ++i) {
        const char16_t c = digits[i].unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<quint32>(digit);
    }
    // A minus is accepted only before zeros, so "-00000" is black and "-00001" is refused.
    if (negative && value != 0)
        return std::nullopt;
    // For "1E90FF" the shifts give 0x1E, 0x90 and 0xFF, that is red 30, green 144 and blue 255.
    return QColor::fromRgb((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

std::optional<QString> hexString(const QColor &color)
{
    if (!color.isValid())
        return std::nullopt;
    // A colour may be held in another model, such as HSV, so it is converted before its channels
    // are read. Each is then rounded to the nearest step: 0.62 * 255 is 158.1, giving 158, written
    // 9E.
    const QColor rgb = color.toRgb();
    const auto channel = [](float value) { return static_cast<int>(std::lround(value * 255.0f)); };
    return QString::asprintf("#%02X%02X%02X", channel(rgb.redF()), channel(rgb.greenF()), channel(rgb.blueF()));
}

bool requiresProductionConfirmation(ConnectionEnvironment environment, const SettingsStore &settings)
{
    if (environment != ConnectionEnvironment::production)
        return false;
    // With the setting absent the answer is to confirm; only a stored false turns the question
    // off.
    return settings.boolean("confirmProductionWrites").value_or(true);
}

QString environmentLabel(ConnectionEnvironment environment, bool isLocal)
{
    // Production outranks local, so a production database on this machine still shows its
    // production label. `environmentTint` tests in the same order, which keeps text and colour in
    // agreement.
    if (isLocal && environment != ConnectionEnvironment::production)
        return QCoreApplication::translate("Badges", "Locale");
    const auto text = label(environment);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QColor environmentTint(ConnectionEnvironment environment, bool isLocal)
{
    if (environment == ConnectionEnvironment::production)
        return EditorColors::red.current();
    if (isLocal)
        return brandAccent.current();
    return EditorColors::cyan.current();
}

void paintEngineBadge(QPainter &painter, const QRectF &square, DatabaseEngine engine, const std::optional<QColor> &tint)
{
    const double s = square.width();
    const QColor base = tint.value_or(engineColor(engine));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(square, 0.26 * s, 0.26 * s);
    QLinearGradient gradient(square.topLeft(), square.bottomLeft());
    gradient.setColorAt(0, base.lighter(112));
    gradient.setColorAt(1, base.darker(108));
    painter.fillPath(shape, gradient);
    painter.setPen(QPen(QColor(255, 255, 255, 46), 0.5));
    painter.drawPath(shape);
    QFont font = painter.font();
    // Text scales with the badge but stops at 6 pixels: a side of 20 gives 8, while a side of 14
    // would give 5 and is raised to 6.
    font.setPixelSize(std::max(6, static_cast<int>(0.42 * s)));
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    const auto label = shortLabel(engine);
    painter.drawText(square, Qt::AlignCenter, QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())));
    painter.restore();
}

void paintConnectionBadge(QPainter &painter, const QRectF &square, const ConnectionProfile &profile, ConnectionIcons *icons)
{
    // No icon provider, or an icon that yields no image, falls through to the drawn engine badge.
    if (icons)
        if (const auto image = icons->icon(profile.icon)) {
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            QPainterPath shape;
            shape.addRoundedRect(square, 0.26 * square.width(), 0.26 * square.width());
            // The clip gives the image the same corner ratio as the engine badge; `restore` below
            // removes it again.
            painter.setClipPath(shape);
            painter.drawImage(square, *image);
            painter.restore();
            return;
        }
    // An unparsable stored colour leaves `tint` empty, and the engine's own colour is used.
    std::optional<QColor> tint;
    if (profile.color)
        tint = colorFromHex(QString::fromStdString(*profile.color));
    paintEngineBadge(painter, square, profile.engine, tint);
}

void paintEnvironmentTag(QPainter &painter, const QRectF &area, ConnectionEnvironment environment, bool prominent,
                         bool isLocal)
{
    const QColor tint = environmentTint(environment, isLocal);
    const QString text = environmentLabel(environment, isLocal).toUpper();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(10);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    painter.setFont(font);
    // Measured after the letter spacing is set, so the width includes it; the extra 12 leaves
    // about 6 pixels on each side of the text.
    const double width = QFontMetricsF(font).horizontalAdvance(text) + 12;
    // The capsule starts at the left edge, is centred vertically with a height of 16, and is never
    // wider than the area. The corner radius of 8 below is half that height, which makes the ends
    // round.
    const QRectF capsule(area.left(), area.center().y() - 8, std::min(width, area.width()), 16);
    QColor fill = tint;
    if (!prominent)
        fill.setAlphaF(0.14f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(capsule, 8, 8);
    painter.setPen(prominent ? EditorColors::background.current() : tint);
    painter.drawText(capsule, Qt::AlignCenter, text);
    painter.restore();
}

void paintStatusDot(QPainter &painter, const QPointF &centre, double diameter, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color);
    painter.setPen(QPen(QColor(0, 0, 0, 31), 0.5));
    // `drawEllipse` takes radii, hence the halves. The outline is centred on the edge, so it
    // reaches 0.25 beyond the diameter.
    painter.drawEllipse(centre, diameter / 2, diameter / 2);
    painter.restore();
}

void paintPill(QPainter &painter, const QRectF &area, const QString &text, const QColor &tint)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The fill is a copy, so lowering its alpha leaves the text in the full tint.
    QColor fill = tint;
    fill.setAlphaF(0.12f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(area, area.height() / 2, area.height() / 2);
    painter.setPen(tint);
    painter.drawText(area, Qt::AlignCenter, text);
    painter.restore();
}

} // namespace pelmar::app
