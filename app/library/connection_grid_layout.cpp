#include "app/library/connection_grid_layout.h"

#include <algorithm>

namespace pelmar::app {

namespace {

constexpr double inset = 18;
constexpr double spacing = 14;
constexpr double stackSpacing = 12;
constexpr int mostColumns = 3;

// Three columns, or fewer where a card's address and port would be cut even with its symbol
// above its texts: a narrow library (the inspector open at the window's first size) shows two
// cards a row, each whole, rather than three cut to "127.0.0.1:…".
int columnsFor(const std::vector<CardWidths> &cards, double viewportWidth)
{
    int detail = 0;
    for (const CardWidths &card : cards)
        detail = std::max(detail, card.detailColumn);
    int columns = mostColumns;
    while (columns > 1 && gridCardWidth(viewportWidth, columns) - 28 < detail)
        --columns;
    return columns;
}

bool isFileEngine(DatabaseEngine engine)
{
    return engine == DatabaseEngine::sqlite || engine == DatabaseEngine::duckdb;
}

std::optional<std::size_t> hit(const std::vector<QRectF> &rects, const QPointF &point)
{
    for (std::size_t i = 0; i < rects.size(); ++i)
        if (rects[i].contains(point))
            return i;
    return std::nullopt;
}

} // namespace

void measureGrid(ConnectionGridInput &input, const TextMeasurer &measure)
{
    input.widths.clear();
    input.widths.reserve(input.cards.size());
    for (const CardInput &card : input.cards)
        input.widths.push_back(cardWidths(card, measure));
    input.tileWidths.clear();
    for (const AccessTileText &tile : input.tiles)
        input.tileWidths.push_back(accessTileTextWidth(tile, measure));
}

std::optional<std::size_t> ConnectionGridLayout::cardAt(const QPointF &point) const
{
    return hit(cardRects, point);
}

std::optional<std::size_t> ConnectionGridLayout::tileAt(const QPointF &point) const
{
    return hit(tileRects, point);
}

double connectionCardHeight(const CardInput &card, const CardLayout &layout, const GridLineHeights &lines)
{
    const bool tagBelow = layout.stacked || layout.tagBelow;
    const double title = tagBelow ? lines.name + 4 + lines.tag : std::max(lines.name, lines.tag);
    int detailLines = 2; // the detail line and the place line
    if (card.inServer)
        detailLines = isFileEngine(card.profile.engine) ? 2 : 3;
    const double text = title + detailLines * (4 + lines.detail);
    const double content = layout.stacked ? 40 + 10 + text : std::max(40.0, text);
    return std::max(74.0, content + 28);
}

double layOutTiles(const std::vector<double> &heights, int columnCount, double cellWidth, double gap, QPointF origin,
                   std::vector<QRectF> &cells)
{
    cells.clear();
    cells.reserve(heights.size());
    double top = origin.y();
    double bottom = origin.y();
    for (std::size_t start = 0; start < heights.size(); start += columnCount) {
        const std::size_t end = std::min(heights.size(), start + columnCount);
        const double rowHeight = *std::max_element(heights.begin() + long(start), heights.begin() + long(end));
        for (std::size_t i = start; i < end; ++i)
            cells.emplace_back(origin.x() + double(i - start) * (cellWidth + gap), top, cellWidth, rowHeight);
        bottom = top + rowHeight;
        top = bottom + gap;
    }
    return bottom;
}

ConnectionGridLayout layOutConnectionGrid(const ConnectionGridInput &input, double viewportWidth, double viewportHeight,
                                          const GridLineHeights &lines)
{
    ConnectionGridLayout layout;
    const double contentWidth = std::max(0.0, viewportWidth - 2 * inset);
    const int columns = input.inServer ? mostColumns : columnsFor(input.widths, viewportWidth);
    layout.cardWidth = gridCardWidth(viewportWidth, columns);
    layout.cards = uniformCardLayout(input.widths, layout.cardWidth);
    // A server's cards are always stacked; the title row then spans the whole text column.
    if (input.inServer && !layout.cards.stacked) {
        layout.cards.stacked = true;
        layout.cards.tagBelow = std::any_of(input.widths.begin(), input.widths.end(),
                                            [&](const CardWidths &w) { return w.titleOverflows(layout.cardWidth - 28); });
    }
    double y = inset;
    if (input.inServer && !input.tilesOnly) {
        layout.heading = QRectF(inset, y, contentWidth, lines.name + 4);
        y = layout.heading.bottom() + stackSpacing;
        if (input.cards.empty()) {
            layout.notice = QRectF(inset, y, contentWidth, lines.detail + 2);
            y = layout.notice.bottom() + stackSpacing;
        }
    }
    std::vector<double> heights;
    heights.reserve(input.cards.size());
    for (const CardInput &card : input.cards)
        heights.push_back(connectionCardHeight(card, layout.cards, lines));
    double bottom = layOutTiles(heights, columns, layout.cardWidth, spacing, QPointF(inset, y), layout.cardRects);
    if (input.cards.empty())
        bottom = y - stackSpacing;
    if (input.inServer && !input.tiles.empty()) {
        y = bottom + stackSpacing + 10;
        layout.tilesTitle = QRectF(inset, y, contentWidth, lines.name + 4);
        y = layout.tilesTitle.bottom() + stackSpacing;
        layout.tilesStacked = accessTilesStacked(input.tileWidths, layout.cardWidth);
        const double tileHeight = layout.tilesStacked ? 12 + 40 + 10 + lines.name + 1 + lines.detail + 12 : 52;
        bottom = layOutTiles(std::vector<double>(input.tiles.size(), tileHeight), columns, layout.cardWidth, spacing,
                             QPointF(inset, y), layout.tileRects);
    }
    layout.height = std::max(viewportHeight, std::max(bottom, 0.0) + inset);
    return layout;
}

} // namespace pelmar::app
