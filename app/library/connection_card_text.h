// The texts of a connection card (detail, user, place and its icon) and the widths its layout
// needs, measured through an injected text measurer so that they are computed without a screen.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar::app {

// What a saved connection opens: the file name, "dbN" for Redis, the database or the engine's default.
QString connectionDetailText(const ConnectionProfile &profile);
// True when the detail line names something of the user's own (secondary style, not tertiary).
bool detailTextIsNamed(const ConnectionProfile &profile);
QString cardUserText(const ConnectionProfile &profile);
// The folder of the file ("~" for home), or where the connection or its SSH server lives.
QString cardPlaceText(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &server);
// "server.rack", "folder", "laptopcomputer" or "network".
QString cardPlaceIcon(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &server);

enum class CardFont { name, detail, tag };
// The width of a text drawn in a font, in points (not rounded).
using TextMeasurer = std::function<double(const QString &text, CardFont font)>;

struct CardInput {
    ConnectionProfile profile;
    std::optional<SSHHostProfile> server; // the saved server of its sshHostID
    bool hasHealthSample = false;
    bool inServer = false;
};

struct CardWidths {
    int nameColumn = 0;
    int detailColumn = 0;
    int titleRow = 0;

    // The text column does not fit beside the badge in a card this wide (padding included).
    bool nameOverflows(double cardWidth) const;
    // The title row laid out this wide does not hold the name, tag and dot on one line.
    bool titleOverflows(double rowWidth) const;
    bool operator==(const CardWidths &) const = default;
};

CardWidths cardWidths(const CardInput &card, const TextMeasurer &measure);

// The grid's uniform layout: one card that overflows switches them all.
struct CardLayout {
    bool tagBelow = false;
    bool stacked = false;
    bool operator==(const CardLayout &) const = default;
};
// The layout of cards `cardWidth` wide (padding included). Stacking looks at the width beside the
// badge whatever the layout, and the title row spans the text column of the chosen layout, so the
// result of a width is the same however often it is asked (no back and forth).
CardLayout uniformCardLayout(const std::vector<CardWidths> &cards, double cardWidth);
// The width of one card of a grid of `columns` a row whose scroll view is `viewportWidth` wide.
double gridCardWidth(double viewportWidth, int columns = 3);

} // namespace pelmar::app
