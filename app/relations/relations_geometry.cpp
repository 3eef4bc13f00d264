// The designer's geometry: cards, links, snapping and rows.
#include "app/relations/relations_geometry.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <set>

namespace pelmar::app::RelationsGeometry {

// Turns loaded tables and their card positions into the rectangles, curves and placements of the
// designer, keeping no state between calls. cardRect joins a table's column count with its stored
// corner, and hit tests, link curves and snapping build on it, so a table without a position is
// neither hit nor linked. Rows are laid out by the same offsets throughout: they start 40 points
// below the card's top and their middles lie at 50, 70 and so on, so the functions that use these
// numbers must change together. Placing goes the other way, from names and links to an order, then
// through placeInRows to corners. The spring functions only blend two finished sets of positions.
int shownRows(std::size_t columns)
{
    // Columns beyond maxRows share one extra row: 12 columns give 12 rows, 15 give 13.
    return static_cast<int>(std::min<std::size_t>(columns, maxRows)) + (columns > maxRows ? 1 : 0);
}

double cardHeight(std::size_t columns)
{
    // The 44 is the 40 points above the first row plus 4 below the last: 3 columns make 104, with
    // rows from 40 to 100.
    return 44 + rowHeight * shownRows(columns);
}

// The result points into `tables`, so it holds only while that vector is unchanged. Null means no
// table has the name.
const RelationsTable *tableNamed(const std::vector<RelationsTable> &tables, const std::string &name)
{
    for (const auto &table : tables)
        if (table.name() == name)
            return &table;
    return nullptr;
}

std::optional<QRectF> cardRect(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                               const std::string &name)
{
    const RelationsTable *table = tableNamed(tables, name);
    const auto position = positions.find(name);
    // Both halves are needed: the table gives the height, the map gives the corner. Callers take
    // an empty result as a card that is not on the canvas.
    if (!table || position == positions.end())
        return std::nullopt;
    return QRectF(position->second, QSizeF(cardWidth, cardHeight(table->structure.columns.size())));
}

double anchorY(const RelationsTable *table, const std::optional<std::string> &column, const QRectF &rect)
{
    if (table && column) {
        const auto &columns = table->structure.columns;
        // A column past the twelfth has no row of its own, so its link falls through to the
        // header's middle, as does a column name not found in the table.
        for (std::size_t i = 0; i < columns.size() && i < static_cast<std::size_t>(maxRows); ++i)
            if (columns[i].name == *column)
                return rect.top() + 50 + rowHeight * static_cast<double>(i);
    }
    return rect.top() + headerHeight / 2;
}

QSizeF canvasSize(const std::vector<RelationsTable> &tables, const CardPositions &positions)
{
    if (tables.empty())
        return QSizeF(1200, 800);
    double right = 0;
    double bottom = -std::numeric_limits<double>::infinity();
    for (const auto &table : tables) {
        const auto found = positions.find(table.name());
        // A table not placed yet counts as if it stood at the origin, so it still adds its height
        // to the canvas.
        const QPointF corner = found == positions.end() ? QPointF(0, 0) : found->second;
        right = std::max(right, corner.x() + cardWidth);
        bottom = std::max(bottom, corner.y() + cardHeight(table.structure.columns.size()));
    }
    // Leaves 300 points of room past the outermost cards, and never less than 1200 by 800. A
    // rightmost card at x = 1000 ends at 1220, which makes the width 1520.
    return QSizeF(std::max(right + 300, 1200.0), std::max(bottom + 300, 800.0));
}

namespace {

// Left and top edges in, right and bottom edges out.
bool holds(const QRectF &rect, QPointF point)
{
    // QRectF::contains would also accept the right and bottom edges; with this test a point on the
    // edge shared by two touching cards belongs to one of them.
    return point.x() >= rect.left() && point.x() < rect.right() && point.y() >= rect.top() &&
           point.y() < rect.bottom();
}

// Projects p onto the line through a and b and holds the foot within the segment. For a = (0, 0),
// b = (10, 0), p = (15, 3), t is 1.5, held to 1, so the distance is measured to b: about 5.83.
double distanceToSegment(QPointF p, QPointF a, QPointF b)
{
    const QPointF ab = b - a;
    const double length = QPointF::dotProduct(ab, ab);
    // `length` is the squared length, which makes t a fraction of the segment. When both ends
    // coincide the division is skipped and the distance is the one to a.
    double t = length == 0 ? 0 : QPointF::dotProduct(p - a, ab) / length;
    t = std::clamp(t, 0.0, 1.0);
    const QPointF nearest = a + ab * t;
    return std::hypot(p.x() - nearest.x(), p.y() - nearest.y());
}

// The rows of a placing: `names` cut into rows of `perRow`, from `top` down.
void placeInRows(const std::vector<std::string> &names, const std::vector<RelationsTable> &tables,
                 std::size_t perRow, double top, const std::function<void(const std::string &, QPointF)> &place)
{
    double y = top;
    // `perRow` must be above 0 or the loop would not advance; cardsPerRow gives at least 3.
    for (std::size_t start = 0; start < names.size(); start += perRow) {
        double tallest = 0;
        for (std::size_t j = 0; j < perRow && start + j < names.size(); ++j) {
            const std::string &name = names[start + j];
            // Columns stand 284 points apart, one card and one gap: x is 64, 348, 632 and so on.
            place(name, QPointF(gap + (cardWidth + gap) * static_cast<double>(j), y));
            if (const RelationsTable *table = tableNamed(tables, name))
                tallest = std::max(tallest, cardHeight(table->structure.columns.size()));
        }
        // The next row starts below the tallest card of this one, so cards of different heights do
        // not overlap.
        y += tallest + gap;
    }
}

std::size_t cardsPerRow(std::size_t tables)
{
    // Keeps the block roughly square in card counts: up to 9 tables give 3 per row, 10 give 4.
    return std::max<std::size_t>(3, static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(tables)))));
}

} // namespace

std::optional<std::string> tableAt(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                                   QPointF point)
{
    for (const auto &table : tables)
        if (const auto rect = cardRect(tables, positions, table.name()); rect && holds(*rect, point))
            return table.name();
    return std::nullopt;
}

std::optional<Field> fieldAt(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                             QPointF point)
{
    const auto name = tableAt(tables, positions, point);
    if (!name)
        return std::nullopt;
    const RelationsTable *table = tableNamed(tables, *name);
    // tableAt returns a name only when its rectangle exists, so this needs no check of its own.
    const QRectF rect = *cardRect(tables, positions, *name);
    // Rounding down matters above the rows: 30 points below the top gives -0.5, which becomes -1
    // and is refused below, whereas cutting off the fraction would make it row 0.
    const double index = std::floor((point.y() - rect.top() - 40) / rowHeight);
    const auto rows = std::min<std::size_t>(table->structure.columns.size(), maxRows);
    // Also refuses the extra row of a long table, which stands for no single column, and the strip
    // below the last row.
    if (index < 0 || index >= static_cast<double>(rows))
        return std::nullopt;
    return Field{*name, table->structure.columns[static_cast<std::size_t>(index)].name};
}

QPointF tableHandleCentre(const QRectF &card)
{
    // The centre lies on the edge itself, so half of the handle is outside the card; tableHandleAt
    // therefore measures from the centre and does not ask tableAt first.
    return QPointF(card.right(), card.top() + headerHeight / 2);
}

QPointF fieldHandleCentre(const QRectF &card, std::size_t row, Side side)
{
    // The same height as anchorY gives for the column, so a link meets the card level with the
    // disc.
    const double y = card.top() + 50 + rowHeight * static_cast<double>(row);
    return QPointF(side == Side::leading ? card.left() + 5 : card.right() - 5, y);
}

std::optional<std::string> tableHandleAt(const std::vector<RelationsTable> &tables,
                                         const CardPositions &positions, QPointF point)
{
    for (const auto &table : tables)
        if (const auto rect = cardRect(tables, positions, table.name())) {
            const QPointF centre = tableHandleCentre(*rect);
            if (std::hypot(point.x() - centre.x(), point.y() - centre.y()) <= tableHandleRadius)
                return table.name();
        }
    return std::nullopt;
}

std::optional<FieldSide> fieldHandleAt(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                                       QPointF point)
{
    for (const auto &table : tables) {
        const auto rect = cardRect(tables, positions, table.name());
        if (!rect)
            continue;
        const auto &columns = table.structure.columns;
        for (std::size_t i = 0; i < columns.size() && i < static_cast<std::size_t>(maxRows); ++i)
            for (const Side side : {Side::leading, Side::trailing}) {
                const QPointF centre = fieldHandleCentre(*rect, i, side);
                // Squares are 22 points high on rows of 20, so neighbours overlap by 2 points and
                // the upper row, tried first, wins. They also reach 6 points outside the card,
                // since the discs sit 5 points inside its edge.
                if (std::abs(point.x() - centre.x()) < fieldHandleReach &&
                    std::abs(point.y() - centre.y()) < fieldHandleReach)
                    return FieldSide{Field{table.name(), columns[i].name}, side};
            }
    }
    return std::nullopt;
}

std::optional<FieldSide> hoveredRow(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                                    QPointF point)
{
    const auto field = fieldAt(tables, positions, point);
    if (!field)
        return std::nullopt;
    const QRectF rect = *cardRect(tables, positions, field->table);
    // x is measured from the padded row, 200 points wide: 109 points from the card's left edge is
    // 99, the leading half, and 110 is the trailing half.
    const double x = point.x() - rect.left() - 10;
    if (x < 0 || x >= cardWidth - 20)
        return std::nullopt;
    return FieldSide{*field, x < 100 ? Side::leading : Side::trailing};
}

std::optional<LinkCurve> linkCurve(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                                   const RelationsLink &link)
{
    const auto from = cardRect(tables, positions, link.from);
    const auto to = cardRect(tables, positions, link.to);
    if (!from || !to)
        return std::nullopt;
    const double d = std::abs(to->center().x() - from->center().x());
    LinkCurve curve;
    double startX = from->right();
    double endX = to->right();
    // Cards at least one width apart are joined by their facing edges. Nearer ones, and a table
    // linked to itself, keep both ends on the right edges with both directions at +1, so the curve
    // bows out to the right.
    if (d >= cardWidth) {
        if (from->center().x() <= to->center().x()) {
            endX = to->left();
            curve.endDirection = -1;
        } else {
            startX = from->left();
            curve.startDirection = -1;
        }
    }
    // A key of several columns is drawn as one curve, anchored at its first column on each side;
    // with no columns it meets the header.
    const auto first = [](const std::vector<std::string> &names) {
        return names.empty() ? std::nullopt : std::optional<std::string>(names.front());
    };
    const double startY = anchorY(tableNamed(tables, link.from), first(link.columns), *from);
    const double endY = anchorY(tableNamed(tables, link.to), first(link.referencedColumns), *to);
    // Half the distance between the two edges, but at least 40 so that close cards still get a
    // visible bend. With corners at x = 0 and x = 400 the edges are 220 and 400, the pull is 90
    // and both control points have x = 310.
    const double pull = d < cardWidth ? 70 : std::max(std::abs(endX - startX) / 2, 40.0);
    curve.start = QPointF(startX, startY);
    curve.end = QPointF(endX, endY);
    // Each control point has the height of its own end, which is what makes the curve horizontal
    // there.
    curve.control1 = QPointF(startX + curve.startDirection * pull, startY);
    curve.control2 = QPointF(endX + curve.endDirection * pull, endY);
    return curve;
}

QPointF pointOnCurve(const LinkCurve &curve, double t)
{
    const double u = 1 - t;
    // The cubic Bézier weights add up to 1 for any t: at t = 0.5 they are 1/8, 3/8, 3/8 and 1/8.
    return curve.start * (u * u * u) + curve.control1 * (3 * t * u * u) + curve.control2 * (3 * t * t * u) +
           curve.end * (t * t * t);
}

std::optional<std::size_t> linkAt(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                                  const std::vector<RelationsLink> &links, QPointF point)
{
    constexpr int segments = 48;
    std::optional<std::size_t> best;
    // Starting at the reach lets one strict comparison do two jobs: a link exactly 6 points away
    // is missed, and a later link at an equal distance does not replace an earlier one.
    double bestDistance = 6;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto curve = linkCurve(tables, positions, links[i]);
        if (!curve)
            continue;
        // The curve is tested as 48 straight pieces, each starting where the last one ended. Links
        // with an unplaced card are skipped, but the returned index still counts them.
        QPointF previous = pointOnCurve(*curve, 0);
        for (int k = 1; k <= segments; ++k) {
            const QPointF next = pointOnCurve(*curve, static_cast<double>(k) / segments);
            const double distance = distanceToSegment(point, previous, next);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
            previous = next;
        }
    }
    return best;
}

double snappedToGrid(double c)
{
    // For example 10 ÷ 4 = 2.5 rounds to 3, which gives 12.
    const double snapped = std::round(c / grid) * grid;
    return std::isnan(snapped) || snapped < 0 ? 0 : snapped;
}

std::optional<std::pair<double, double>> bestAlignment(const std::vector<double> &edges,
                                                       const std::vector<double> &lines)
{
    std::optional<std::pair<double, double>> best;
    for (const double edge : edges)
        for (const double line : lines) {
            const double offset = line - edge;
            if (std::abs(offset) > alignReach)
                continue;
            if (!best || std::abs(offset) < std::abs(best->first))
                best = std::pair(offset, line);
        }
    return best;
}

Snap snap(const std::vector<RelationsTable> &tables, const CardPositions &positions, const std::string &name,
          QPointF proposed)
{
    const RelationsTable *moving = tableNamed(tables, name);
    const double height = moving ? cardHeight(moving->structure.columns.size()) : cardHeight(0);
    const double x = std::max(0.0, std::round(proposed.x() / grid) * grid);
    const double y = std::max(0.0, std::round(proposed.y() / grid) * grid);
    std::vector<double> columnsOfLines;
    std::vector<double> rowsOfLines;
    for (const auto &table : tables) {
        // The card's own stored rectangle must not offer lines, or a small drag would be pulled
        // back to where it began.
        if (table.name() == name)
            continue;
        const auto rect = cardRect(tables, positions, table.name());
        if (!rect)
            continue;
        columnsOfLines.insert(columnsOfLines.end(), {rect->left(), rect->center().x(), rect->right()});
        rowsOfLines.insert(rowsOfLines.end(), {rect->top(), rect->center().y(), rect->bottom()});
    }
    // The two axes are matched separately, so a card can line up with one card across and another
    // one down. The match wins over the grid, and the result need not be a multiple of 4.
    const auto bx = bestAlignment({x, x + cardWidth / 2, x + cardWidth}, columnsOfLines);
    const auto by = bestAlignment({y, y + height / 2, y + height}, rowsOfLines);
    Snap out;
    out.guideX = bx ? std::optional<double>(bx->second) : std::nullopt;
    out.guideY = by ? std::optional<double>(by->second) : std::nullopt;
    // The offset can lead below 0 again: y = 4 with a centre 6 points too low would give -2, so
    // the corner is held at 0 once more.
    out.position = QPointF(std::max(0.0, x + (bx ? bx->first : 0)), std::max(0.0, y + (by ? by->first : 0)));
    return out;
}

std::vector<std::string> arrangementOrder(const std::vector<std::string> &names,
                                          const std::vector<std::pair<std::string, std::string>> &pairs)
{
    // Sets make several keys between the same two tables count as one neighbour; a table's link to
    // itself is left out.
    std::map<std::string, std::set<std::string>> neighbours;
    for (const auto &[a, b] : pairs) {
        if (a == b)
            continue;
        neighbours[a].insert(b);
        neighbours[b].insert(a);
    }
    const auto count = [&](const std::string &name) {
        const auto found = neighbours.find(name);
        return found == neighbours.end() ? std::size_t(0) : found->second.size();
    };
    const auto fewerFirst = [&](const std::string &a, const std::string &b) {
        return std::pair(count(a), a) < std::pair(count(b), b);
    };
    std::vector<std::string> sorted = names;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const std::string &a, const std::string &b) {
        const bool linkedA = count(a) > 0;
        const bool linkedB = count(b) > 0;
        // Needed before fewerFirst, which on its own would put the tables with no neighbour at the
        // front.
        if (linkedA != linkedB)
            return linkedA;
        // Starting from the tables with the fewest neighbours lays a chain out from one end: links
        // a-b and b-c give a, b, c and do not start in the middle at b.
        return fewerFirst(a, b);
    });
    std::set<std::string> visited;
    std::vector<std::vector<std::string>> groups;
    // Walks depth first, adding each table before its neighbours. It is a std::function so that
    // the lambda can call itself by name, and it goes as deep as the longest path it follows.
    std::function<void(const std::string &, std::vector<std::string> &)> visit =
        [&](const std::string &name, std::vector<std::string> &group) {
            visited.insert(name);
            group.push_back(name);
            std::vector<std::string> next;
            if (const auto found = neighbours.find(name); found != neighbours.end())
                next.assign(found->second.begin(), found->second.end());
            std::sort(next.begin(), next.end(), fewerFirst);
            for (const auto &neighbour : next)
                if (!visited.count(neighbour))
                    visit(neighbour, group);
        };
    for (const auto &name : sorted)
        if (!visited.count(name)) {
            groups.emplace_back();
            visit(name, groups.back());
        }
    // A group of one is an unlinked table, so those end up last; the stable sort keeps them by
    // name and keeps groups of equal size in the order they were found.
    std::stable_sort(groups.begin(), groups.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    std::vector<std::string> out;
    for (const auto &group : groups)
        out.insert(out.end(), group.begin(), group.end());
    return out;
}

CardPositions arranged(const std::vector<RelationsTable> &tables, const std::vector<RelationsLink> &links)
{
    std::vector<std::string> names;
    for (const auto &table : tables)
        names.push_back(table.name());
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &link : links)
        pairs.emplace_back(link.from, link.to);
    const auto order = arrangementOrder(names, pairs);
    CardPositions out;
    placeInRows(order, tables, cardsPerRow(order.size()), gap,
                [&out](const std::string &name, QPointF at) { out[name] = at; });
    return out;
}

std::vector<std::pair<std::string, QPointF>> missingPlaces(const std::vector<RelationsTable> &tables,
                                                           const CardPositions &positions)
{
    std::vector<std::string> missing;
    double lowest = 0;
    bool anyPlaced = false;
    for (const auto &table : tables) {
        const auto found = positions.find(table.name());
        if (found == positions.end()) {
            missing.push_back(table.name());
            continue;
        }
        const double bottom = found->second.y() + cardHeight(table.structure.columns.size());
        // The first placed card replaces the starting 0, so the lowest edge comes from real cards
        // even when they lie above the origin.
        lowest = anyPlaced ? std::max(lowest, bottom) : bottom;
        anyPlaced = true;
    }
    std::vector<std::pair<std::string, QPointF>> out;
    // The row length follows all tables, not just the missing ones, so new rows are as wide as
    // those of a full arrangement. With the lowest edge at 304 they start at y = 368; with nothing
    // placed, at 64.
    placeInRows(missing, tables, cardsPerRow(tables.size()), gap + (anyPlaced ? lowest : 0),
                [&out](const std::string &name, QPointF at) { out.emplace_back(name, at); });
    return out;
}

double springProgress(double seconds)
{
    if (seconds <= 0)
        return 0;
    // A unit mass on a spring of stiffness (2π ÷ response)² from rest at 0 towards 1.
    const double natural = 2 * std::numbers::pi / springResponse;
    const double decay = springDamping * natural;
    // Requires springDamping below 1: at 1 this is 0 and the division below fails, above 1 the
    // root is not a number.
    const double ringing = natural * std::sqrt(1 - springDamping * springDamping);
    // The sine term makes the speed at the start zero, so cards set off gently. After 0.7 seconds
    // the exponential factor is down to about 0.0006.
    return 1 - std::exp(-decay * seconds) *
                   (std::cos(ringing * seconds) + decay / ringing * std::sin(ringing * seconds));
}

CardPositions glided(const CardPositions &from, const CardPositions &to, double progress)
{
    // Starting from `to` gives the result exactly its cards: one found only in `to` is at its
    // target at once, one found only in `from` is left out.
    CardPositions out = to;
    for (auto &[name, place] : out)
        if (const auto start = from.find(name); start != from.end())
            place = start->second + (place - start->second) * progress;
    return out;
}

} // namespace pelmar::app::RelationsGeometry
