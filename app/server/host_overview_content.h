// What the server overview shows, read from the window's model: which of its three states, the
// texts and levels of its four tiles and of each volume, and whether the history card shows.
// It is the one layer between what a server says of itself and the screen: texts lose their
// control and bidi characters and are bounded, figures outside what a machine can have show "—".
// QtCore only: the overview's widgets draw it and decide nothing.
#pragma once

#include <QString>
#include <optional>
#include <string_view>
#include <vector>

#include "host/facts/host_probe.h"

namespace pelmar::app {

class HostModel;

enum class OverviewState { unreachable, loading, dashboard };
// How full a gauge or a volume is: the thresholds are strict (0.9 is a warning, 0.75 normal).
enum class UsageLevel { normal, warning, critical, missing };

struct GaugeContent {
    QString title;
    std::optional<double> value; // a fraction from 0 to 1
    QString valueText;           // "42%", "—" when missing
    QString detail;
    UsageLevel level = UsageLevel::missing;
};

struct InfoContent {
    QString title;
    QString value;
    QString detail;
};

struct VolumeContent {
    QString mountPoint;
    QString spaceText;   // "<free> liberi di <size>", "—" when the figures are impossible
    double fraction = 0; // 0 to 1
    UsageLevel level = UsageLevel::normal;

    bool operator==(const VolumeContent &) const = default;
};

struct OverviewContent {
    GaugeContent cpu;
    GaugeContent memory;
    InfoContent load;
    InfoContent uptime;
    std::vector<VolumeContent> volumes;
    bool showsHistory = false;
};

// The longest texts shown of a server's own words, in characters.
inline constexpr int factTextLimit = 120;
inline constexpr int mountPointLimit = 240;

// Text a server sent, as it may be shown: invalid UTF-8 replaced, control, format (bidi
// overrides, zero-width) and line-separator characters dropped, blanks at the ends trimmed, at
// most `limit` characters with "…" after a cut.
QString shownFactText(std::string_view text, int limit = factTextLimit);

OverviewState overviewState(const HostModel &model);
// The unreachable state's texts.
QString unreachableTitle();
QString loadingText();
QString historyCaption();
// Absent while the figures are current; else when they date from and why the reads after them
// failed ("Dati delle 14:03:05, non aggiornati: …").
std::optional<QString> staleText(const HostModel &model);
// The history caption while the figures are stale: the chart has stopped.
QString pausedCaption(const HostModel &model);

OverviewContent overviewContent(const HostSnapshot &snapshot, std::size_t historyPoints);

UsageLevel gaugeLevel(std::optional<double> fraction);
UsageLevel volumeLevel(double fraction);
// Each load average with two decimals whatever the locale, two spaces between them; "—" for one
// that is negative, not finite or beyond any machine's.
QString loadText(const std::vector<double> &load);
// Days and hours from a day on, hours and minutes from an hour, else minutes and seconds; zero
// units left out.
QString uptimeText(std::optional<double> seconds);

} // namespace pelmar::app
