// DashboardPanel: one read-only statement of a connection's dashboard, how it is shown (its kind)
// and the colour it is drawn in, with the text forms the panels file and the assistant use.
#pragma once

#include <QColor>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/uuid.h"

namespace pelmar::app {

enum class PanelKind { value, bar, line, pie, table };
inline constexpr std::array<PanelKind, 5> allPanelKinds{PanelKind::value, PanelKind::bar, PanelKind::line,
                                                        PanelKind::pie, PanelKind::table};

std::string_view panelKindText(PanelKind kind);
// Exact, case-sensitive: any other text is no kind.
std::optional<PanelKind> panelKindFromText(std::string_view text);
QString panelKindTitle(PanelKind kind);

enum class PanelColor { teal, cyan, green, pink, purple, orange, yellow, red };
inline constexpr std::array<PanelColor, 8> allPanelColors{PanelColor::teal,   PanelColor::cyan,  PanelColor::green,
                                                          PanelColor::pink,   PanelColor::purple, PanelColor::orange,
                                                          PanelColor::yellow, PanelColor::red};

std::string_view panelColorText(PanelColor color);
std::optional<PanelColor> panelColorFromText(std::string_view text);
QString panelColorTitle(PanelColor color);
// The colour in the given appearance, and in the one in use.
QColor panelColorValue(PanelColor color, bool darkAppearance);
QColor panelColorValue(PanelColor color);
// Blended towards white by a positive amount, towards black by a negative one; 0 is the colour.
QColor panelColorShaded(PanelColor color, double amount, bool darkAppearance);
QColor panelColorShaded(PanelColor color, double amount);
// The blend amounts of `count` series drawn from one colour: 0 first, then lighter and darker
// by turns. At least one amount.
std::vector<double> seriesShades(int count);
std::vector<QColor> panelSeriesColors(PanelColor color, int count);

// The refresh intervals the panel editor offers run from 0 (by hand) to an hour.
inline constexpr std::int64_t longestPanelRefresh = 3600;

struct DashboardPanel {
    Uuid id = Uuid::random();
    std::string title;
    std::string sql;
    PanelKind kind = PanelKind::value;
    std::int64_t refresh = 60; // seconds between runs; below 1: by hand only
    std::optional<PanelColor> color;

    PanelColor drawnColor() const { return color.value_or(PanelColor::teal); }
    bool operator==(const DashboardPanel &) const = default;
};

} // namespace pelmar::app
