/*
 * Turns panel kinds and colours into their stored text, shown title and drawn colour, and reads
 * them back from text. Two tables hold the data, indexed by the enum's value on the way out and
 * searched by exact text on the way in. Series colours build on them: seriesShades() gives the
 * blend amounts and panelColorShaded() applies each one to the base colour.
 */
#include "app/dashboards/dashboard_panel.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>

#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

// Rows must stand in the order of PanelColor's enumerators, since rowOf() takes the enum's value
// as the index; a colour added or moved in one must be added or moved in the other. The title is
// only marked for translation here and is translated when asked for.
struct ColorRow {
    PanelColor color;
    std::string_view text;
    const char *title;
    ColorPair pair;
};

// Teal is the program's accent; the others are the editor's colours of the same names.
const std::array<ColorRow, 8> colorRows{{
    {PanelColor::teal, "teal", QT_TRANSLATE_NOOP("Dashboard", "Verde acqua"), brandAccent},
    {PanelColor::cyan, "cyan", QT_TRANSLATE_NOOP("Dashboard", "Azzurro"), EditorColors::cyan},
    {PanelColor::green, "green", QT_TRANSLATE_NOOP("Dashboard", "Verde"), EditorColors::green},
    {PanelColor::pink, "pink", QT_TRANSLATE_NOOP("Dashboard", "Rosa"), EditorColors::pink},
    {PanelColor::purple, "purple", QT_TRANSLATE_NOOP("Dashboard", "Viola"), EditorColors::purple},
    {PanelColor::orange, "orange", QT_TRANSLATE_NOOP("Dashboard", "Arancio"), EditorColors::orange},
    {PanelColor::yellow, "yellow", QT_TRANSLATE_NOOP("Dashboard", "Giallo"), EditorColors::yellow},
    {PanelColor::red, "red", QT_TRANSLATE_NOOP("Dashboard", "Rosso"), EditorColors::red},
}};

// Rows follow PanelKind's order for the same reason: panelKindText() and panelKindTitle() index
// them by value.
struct KindRow {
    PanelKind kind;
    std::string_view text;
    const char *title;
};

const std::array<KindRow, 5> kindRows{{
    {PanelKind::value, "value", QT_TRANSLATE_NOOP("Dashboard", "Contatore")},
    {PanelKind::bar, "bar", QT_TRANSLATE_NOOP("Dashboard", "Barre")},
    {PanelKind::line, "line", QT_TRANSLATE_NOOP("Dashboard", "Linee")},
    {PanelKind::pie, "pie", QT_TRANSLATE_NOOP("Dashboard", "Torta")},
    {PanelKind::table, "table", QT_TRANSLATE_NOOP("Dashboard", "Tabella")},
}};

const ColorRow &rowOf(PanelColor color)
{
    return colorRows[static_cast<std::size_t>(color)];
}

} // namespace

std::string_view panelKindText(PanelKind kind)
{
    return kindRows[static_cast<std::size_t>(kind)].text;
}

std::optional<PanelKind> panelKindFromText(std::string_view text)
{
    for (const auto &row : kindRows)
        if (row.text == text)
            return row.kind;
    return std::nullopt;
}

QString panelKindTitle(PanelKind kind)
{
    return QCoreApplication::translate("Dashboard", kindRows[static_cast<std::size_t>(kind)].title);
}

std::string_view panelColorText(PanelColor color)
{
    return rowOf(color).text;
}

std::optional<PanelColor> panelColorFromText(std::string_view text)
{
    for (const auto &row : colorRows)
        if (row.text == text)
            return row.color;
    return std::nullopt;
}

QString panelColorTitle(PanelColor color)
{
    return QCoreApplication::translate("Dashboard", rowOf(color).title);
}

QColor panelColorValue(PanelColor color, bool darkAppearance)
{
    return rowOf(color).pair.resolve(darkAppearance);
}

QColor panelColorValue(PanelColor color)
{
    return panelColorValue(color, darkAppearanceInUse());
}

QColor panelColorShaded(PanelColor color, double amount, bool darkAppearance)
{
    const QColor base = panelColorValue(color, darkAppearance);
    if (amount == 0)
        return base;
    const double target = amount > 0 ? 1.0 : 0.0;
    // A channel of 0.4 becomes 0.55 with amount 0.25 (0.4 + 0.6 * 0.25) and 0.3 with -0.25;
    // amounts past 1 either way end at plain white or black.
    const double weight = std::clamp(std::abs(amount), 0.0, 1.0);
    auto blend = [&](double channel) { return channel + (target - channel) * weight; };
    return QColor::fromRgbF(float(blend(base.redF())), float(blend(base.greenF())), float(blend(base.blueF())));
}

QColor panelColorShaded(PanelColor color, double amount)
{
    return panelColorShaded(color, amount, darkAppearanceInUse());
}

std::vector<double> seriesShades(int count)
{
    if (count < 2)
        return {0.0};
    const int half = (count + 1) / 2;
    // Keeps the lightest shade at 0.5 or below, and the steps small when there are few series: 4
    // series give half 2 and step 0.22 (0.25 capped), so 0, 0.22, -0.187, 0.44; 8 give step 0.125
    // and end at 0.5.
    const double step = std::min(0.5 / half, 0.22);
    std::vector<double> shades;
    for (int i = 0; i < count; ++i) {
        const int m = (i + 1) / 2;
        if (i == 0)
            shades.push_back(0.0);
        else if (i % 2 == 1)
            shades.push_back(step * m);
        else
            shades.push_back(-(step * m * 0.85));
    }
    return shades;
}

// A count below 2 still gives one colour. The colours fit the appearance in use at the call.
std::vector<QColor> panelSeriesColors(PanelColor color, int count)
{
    std::vector<QColor> colors;
    for (double shade : seriesShades(count))
        colors.push_back(panelColorShaded(color, shade));
    return colors;
}

} // namespace pelmar::app
