/*
 * Turns a connection profile into the strings and icon name of its card, and decides from measured
 * text widths how a whole grid of cards is laid out. cardWidths measures the same strings the text
 * functions return, so a changed wording changes the layout too. Its result for each card then
 * goes to uniformCardLayout, together with a card width such as gridCardWidth gives. The functions
 * keep no state between calls.
 */
#include "app/library/connection_card_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/library/database_engine.h"
#include "app/kit/formatting.h"
#include "app/kit/qt_text.h"
#include "core/paths/path_text.h"

namespace pelmar::app {

namespace {

bool isFileEngine(DatabaseEngine engine)
{
    return engine == DatabaseEngine::sqlite || engine == DatabaseEngine::duckdb;
}

// Rounds up so that sums of whole widths never fall short of the text: 41.2 counts as 42.
int roundedUp(double width)
{
    return static_cast<int>(std::ceil(width));
}

} // namespace

QString connectionDetailText(const ConnectionProfile &profile)
{
    switch (profile.engine) {
    case DatabaseEngine::sqlite:
    case DatabaseEngine::duckdb:
        if (!profile.filePath)
            return QStringLiteral("Nessun file");
        return QString::fromStdString(lastPathComponent(*profile.filePath));
    case DatabaseEngine::redis: {
        long long number = 0;
        const std::string &text = profile.database;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The whole text must be a number: "3" gives db3, while "3x", an empty text or a number
        // too large for long long gives db0.
        if (error != std::errc() || end != text.data() + text.size())
            number = 0;
        return QStringLiteral("db%1").arg(number);
    }
    case DatabaseEngine::postgresql:
        return profile.database.empty() ? QStringLiteral("postgres") : QString::fromStdString(profile.database);
    case DatabaseEngine::mongodb:
        return profile.database.empty() ? QStringLiteral("admin") : QString::fromStdString(profile.database);
    default:
        return profile.database.empty() ? QStringLiteral("Tutti i database") : QString::fromStdString(profile.database);
    }
}

bool detailTextIsNamed(const ConnectionProfile &profile)
{
    return !profile.database.empty() || isFileEngine(profile.engine);
}

QString cardUserText(const ConnectionProfile &profile)
{
    return profile.username.empty() ? QStringLiteral("nessun utente") : QString::fromStdString(profile.username);
}

QString cardPlaceText(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &server)
{
    if (isFileEngine(profile.engine)) {
        if (!profile.filePath)
            return {};
        const std::string &path = *profile.filePath;
        const auto slash = path.find_last_of('/');
        // "/data/a.db" gives "/data" and "a.db" gives an empty text. "/a.db" needs its own case,
        // since cutting before the slash at 0 would leave nothing instead of "/".
        const std::string folder = slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : path.substr(0, slash);
        return QString::fromStdString(abbreviatingWithTilde(folder));
    }
    return subtitle(profile, server);
}

QString cardPlaceIcon(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &server)
{
    // Tested first, so a server decides the icon whatever the engine or the profile's own place.
    if (server)
        return QStringLiteral("server.rack");
    if (profile.engine == DatabaseEngine::sqlite)
        return QStringLiteral("folder");
    if (profile.isOnThisMac())
        return QStringLiteral("laptopcomputer");
    return QStringLiteral("network");
}

bool CardWidths::nameOverflows(double cardWidth) const
{
    // At a card width of 300 the columns get 220: one of 220 fits, one of 221 overflows.
    return cardWidth - 28 - 40 - 12 < std::max(nameColumn, detailColumn);
}

bool CardWidths::titleOverflows(double rowWidth) const
{
    return rowWidth < titleRow;
}

CardWidths cardWidths(const CardInput &card, const TextMeasurer &measure)
{
    const ConnectionProfile &profile = card.profile;
    auto w = [&](const QString &text, CardFont font) { return roundedUp(measure(text, font)); };
    const QString name = shownName(profile.displayName(), 200);
    // Space for the health dot, counted in both the name column and the title row, and only when
    // there is a sample.
    const int dot = card.hasHealthSample ? 14 : 0;
    const int nameWidth = w(name, CardFont::name);

    CardWidths widths;
    widths.nameColumn = nameWidth + 4 + dot;

    const int detail = w(connectionDetailText(profile), CardFont::detail);
    if (card.inServer) {
        const int user = w(cardUserText(profile), CardFont::detail);
        const int engine = w(QString::fromUtf8(displayName(profile.engine).data(), qsizetype(displayName(profile.engine).size())), CardFont::detail) + 20;
        widths.detailColumn = std::max({detail, user, engine}) + 19;
    } else {
        const int tag = card.server ? w(QStringLiteral("SSH"), CardFont::tag) + 6 + 10 : 0;
        // The place is never counted narrower than the widest IPv4 address, so a short address
        // doesn't make the column look roomier than that.
        const int place = std::max(w(cardPlaceText(profile, card.server), CardFont::detail), w(QStringLiteral("255.255.255.255"), CardFont::detail));
        widths.detailColumn = std::max(detail, tag + place) + 19 + 20;
    }

    const std::string_view label = pelmar::label(profile.environment);
    const QString upper = QString::fromUtf8(label.data(), qsizetype(label.size())).toUpper();
    // The same sum as cardTagWidth in card_grid_area.cpp; the two must change together. A
    // four-letter tag measuring 30 gives 30 + 1.6 + 12 = 43.6, so 44.
    const int tagWidth = roundedUp(measure(upper, CardFont::tag) + 0.4 * upper.size() + 12);
    // With a name of 100, a tag of 44 and a dot of 14, the row needs 100 + 16 + 44 + 14 = 174.
    widths.titleRow = nameWidth + 6 + 4 + 6 + tagWidth + dot;
    return widths;
}

CardLayout uniformCardLayout(const std::vector<CardWidths> &cards, double cardWidth)
{
    CardLayout layout;
    // One card that overflows stacks them all, so the grid stays uniform. An empty list leaves the
    // default layout.
    for (const CardWidths &card : cards)
        layout.stacked = layout.stacked || card.nameOverflows(cardWidth);
    // Stacking must be settled first because it widens the title row by 52: a card of 300 gives it
    // 272 stacked and 220 otherwise.
    const double rowWidth = layout.stacked ? cardWidth - 28 : cardWidth - 28 - 40 - 12;
    for (const CardWidths &card : cards)
        layout.tagBelow = layout.tagBelow || card.titleOverflows(rowWidth);
    return layout;
}

double gridCardWidth(double viewportWidth, int columns)
{
    // Takes off 18 at each side and 14 between columns: 1000 wide with 3 columns gives (1000 - 36
    // - 28) / 3 = 312. A viewport narrower than its margins gives 0, not a negative width; columns
    // must be at least 1.
    return std::max(0.0, (viewportWidth - 2 * 18 - (columns - 1) * 14) / columns);
}

} // namespace pelmar::app
