// The geometry of the relations designer, as plain functions over the loaded tables and their
// card positions: card sizes and anchors, the canvas size, what lies under a point, the curve of
// a link and its hit test, the grid and alignment snapping of a dragged card, and the placing of
// cards in rows with linked tables side by side. Positions are the top-left corners of cards in
// canvas points, y growing downwards.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/query/db_object.h"
#include "core/query/table_structure.h"

namespace pelmar::app {

// One loaded table of the designer: its reference and its structure as the catalogue gave it.
struct RelationsTable {
    DBObjectRef ref;
    TableStructure structure;

    const std::string &name() const { return ref.name; }
    bool operator==(const RelationsTable &) const = default;
};

// One foreign key between two loaded tables.
struct RelationsLink {
    std::string from; // the table that holds the key
    std::string to;   // the referenced table
    std::vector<std::string> columns;
    std::vector<std::string> referencedColumns;
    std::string name;
    std::optional<std::string> onDelete;
    std::optional<std::string> onUpdate;

    std::string id() const { return from + "." + name; }
    bool operator==(const RelationsLink &) const = default;
};

using CardPositions = std::map<std::string, QPointF>;

namespace RelationsGeometry {

inline constexpr double cardWidth = 220;
inline constexpr double headerHeight = 36;
inline constexpr double rowHeight = 20;
inline constexpr int maxRows = 12;
inline constexpr double gap = 64;      // between cards placed in rows, and their first margin
inline constexpr double grid = 4;      // the snapping step
inline constexpr double alignReach = 8; // how near a line must be to snap to it

// Rows a card shows for a table of `columns` columns, and its height.
int shownRows(std::size_t columns);
double cardHeight(std::size_t columns);

const RelationsTable *tableNamed(const std::vector<RelationsTable> &tables, const std::string &name);
std::optional<QRectF> cardRect(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                               const std::string &name);
// Where a link meets a card: the column's row (the first twelve), else the header.
double anchorY(const RelationsTable *table, const std::optional<std::string> &column, const QRectF &rect);
QSizeF canvasSize(const std::vector<RelationsTable> &tables, const CardPositions &positions);

// The first table in list order whose card holds the point (left and top edges in, right and
// bottom out).
std::optional<std::string> tableAt(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                                   QPointF point);
struct Field {
    std::string table;
    std::string column;
    bool operator==(const Field &) const = default;
};
std::optional<Field> fieldAt(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                             QPointF point);

// The handles a link is drawn from: the table's ⊕ on its card's right edge level with the
// header, and a column's disc just inside the card's left or right edge at the row's middle.
enum class Side { leading, trailing };
struct FieldSide {
    Field field;
    Side side = Side::trailing;
    bool operator==(const FieldSide &) const = default;
};
inline constexpr double tableHandleRadius = 9;
inline constexpr double fieldHandleReach = 11; // half the 22-point square that takes the pointer
QPointF tableHandleCentre(const QRectF &card);
QPointF fieldHandleCentre(const QRectF &card, std::size_t row, Side side);
// The first table in list order whose ⊕ handle holds the point.
std::optional<std::string> tableHandleAt(const std::vector<RelationsTable> &tables,
                                         const CardPositions &positions, QPointF point);
// The field handle whose square holds the point, on either side of any shown row.
std::optional<FieldSide> fieldHandleAt(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                                       QPointF point);
// The row under the pointer for hovering (the card's rows, padded 10 points left and right) and
// the half of it the pointer is in: leading before x = 100 of the row.
std::optional<FieldSide> hoveredRow(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                                    QPointF point);

// A link as one cubic curve leaving and entering its cards horizontally; sF and sT are the
// outward directions at its ends (+1 right, −1 left).
struct LinkCurve {
    QPointF start;
    QPointF control1;
    QPointF control2;
    QPointF end;
    double startDirection = 1;
    double endDirection = 1;
};
std::optional<LinkCurve> linkCurve(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                                   const RelationsLink &link);
QPointF pointOnCurve(const LinkCurve &curve, double t);
// The link nearest the point among those closer than 6 points; earlier ones win ties.
std::optional<std::size_t> linkAt(const std::vector<RelationsTable> &tables, const CardPositions &positions,
                                  const std::vector<RelationsLink> &links, QPointF point);

// 4 × the whole number nearest c ÷ 4 (halves away from zero); below 0, or not a number, 0.
double snappedToGrid(double c);
// The first (offset, line) within reach; a later one only when strictly nearer.
std::optional<std::pair<double, double>> bestAlignment(const std::vector<double> &edges,
                                                       const std::vector<double> &lines);
struct Snap {
    QPointF position;
    std::optional<double> guideX;
    std::optional<double> guideY;
};
// Where a dragged card goes for a proposed corner: on the grid, then onto a near edge or centre
// line of another card.
Snap snap(const std::vector<RelationsTable> &tables, const CardPositions &positions, const std::string &name,
          QPointF proposed);

// Linked tables next to each other, the largest group first, unlinked tables last by name.
std::vector<std::string> arrangementOrder(const std::vector<std::string> &names,
                                          const std::vector<std::pair<std::string, std::string>> &pairs);
// Every table placed afresh in rows of at least three, in arrangement order.
CardPositions arranged(const std::vector<RelationsTable> &tables, const std::vector<RelationsLink> &links);
// The places of the tables without one, in rows below the lowest placed card; existing places
// stay.
std::vector<std::pair<std::string, QPointF>> missingPlaces(const std::vector<RelationsTable> &tables,
                                                           const CardPositions &positions);

// The glide of "Allinea": a spring that settles in about half a second (its undamped period),
// damped to 0.85 of critical so that it overshoots by well under 1 %. `springProgress` is the
// share of the way covered after `seconds`, from 0 at the start; `springDuration` is when what is
// left is under a thousandth of the way, where the glide ends on the target.
inline constexpr double springResponse = 0.5;
inline constexpr double springDamping = 0.85;
inline constexpr double springDuration = 0.7;
double springProgress(double seconds);
// Each card between where it was and where it goes, at the given progress; cards found in only
// one of the maps stay at the place they have.
CardPositions glided(const CardPositions &from, const CardPositions &to, double progress);

} // namespace RelationsGeometry

} // namespace pelmar::app
