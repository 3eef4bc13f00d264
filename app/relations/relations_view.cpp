// The relations designer's canvas, cards, footer and link sheet.
#include "app/relations/relations_view.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolTip>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <cmath>
#include <set>

#include "app/relations/relation_sheet.h"
#include "app/relations/relations_model.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/rounded_frame.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/editor/definition_view.h"

namespace pelmar::app {

namespace G = RelationsGeometry;

namespace {

QColor withAlpha(QColor colour, double alpha)
{
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

QString joined(const std::vector<std::string> &names)
{
    QStringList out;
    for (const auto &name : names)
        out << qText(name);
    return out.join(QStringLiteral(", "));
}

// The outline of a link's line 1.5 points wide, stroked once when the cards move, so that a frame
// only fills it.
QPainterPath outlineOf(const QPainterPath &line)
{
    QPainterPathStroker stroker;
    stroker.setWidth(1.5);
    return stroker.createStroke(line);
}

} // namespace

// Canvas.

RelationsCanvas::RelationsCanvas(RelationsModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("relations.canvas"));
    // The row under the pointer shows its handle, so the pointer is followed without a button.
    setMouseTracking(true);
    // The glide is one animation from 0 to 1; the places of the cards are worked out from its
    // value at each step. springDuration is in seconds, while setDuration takes milliseconds.
    m_glide = new QVariantAnimation(this);
    m_glide->setObjectName(QStringLiteral("relations.glide"));
    m_glide->setStartValue(0.0);
    m_glide->setEndValue(1.0);
    m_glide->setDuration(static_cast<int>(G::springDuration * 1000));
    QEasingCurve spring;
    // Turns the share of the time that has passed into the seconds springProgress works in. The
    // end is set to exactly 1, so that the last step does not depend on how far the spring has
    // settled.
    spring.setCustomType([](qreal progress) -> qreal {
        return progress >= 1 ? 1.0 : G::springProgress(progress * G::springDuration);
    });
    m_glide->setEasingCurve(spring);
    connect(m_glide, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        if (!m_glided)
            return;
        // The target is read from the model at each step, so a position that changes during the
        // glide is followed. The links hang on the shown positions, so they go stale too.
        m_glided = G::glided(m_glideFrom, m_model.positions(), value.toDouble());
        m_linkShapesStale = true;
        update();
    });
    connect(m_glide, &QVariantAnimation::finished, this, [this] { endGlide(); });
    refresh();
}

QSize RelationsCanvas::sizeHint() const
{
    // Measured on the model's positions, not on the gliding ones: the canvas takes the size of the
    // arrangement the cards are heading for, and does not change it at each step.
    return G::canvasSize(m_model.tables(), m_model.positions()).toSize();
}

void RelationsCanvas::refresh()
{
    const QSize size = sizeHint();
    if (this->size() != size)
        setFixedSize(size);
    m_linkShapesStale = true;
    update();
}

const CardPositions &RelationsCanvas::shownPositions() const
{
    // While a glide runs, drawing and hovering follow what is on the screen; m_glided is absent at
    // other times and the model's own positions serve. The reference must not be kept over
    // endGlide() or arrange(), which replace what it refers to.
    return m_glided ? *m_glided : m_model.positions();
}

void RelationsCanvas::arrange()
{
    // Copied before the model arranges, since that replaces its positions. A glide still running
    // gives its present step as the start, so a second press of the button does not make the cards
    // jump.
    CardPositions from = shownPositions();
    m_model.arrange();
    m_glideFrom = std::move(from);
    m_glide->stop();
    // Set before start(), because the value handler ignores steps while m_glided is absent, and
    // because a frame drawn before the first step must show the old places.
    m_glided = m_glideFrom;
    m_glide->start();
}

void RelationsCanvas::endGlide()
{
    if (!m_glided)
        return;
    m_glide->stop();
    m_glided.reset();
    m_linkShapesStale = true;
    update();
}

void RelationsCanvas::endGestures()
{
    endGlide();
    // A drag cut short by the closing of the view would otherwise be lost, as dragPosition does
    // not store. The glide needs no storing: the model has held its final places since the start.
    if (m_dragged && m_moving)
        m_model.savePositions();
    m_dragged.reset();
    m_moving = false;
}

std::vector<RelationsCanvas::LinkShape> &RelationsCanvas::linkShapes()
{
    if (!m_linkShapesStale)
        return m_linkShapes;
    // The shapes are kept from one frame to the next and rebuilt after refresh() or a step or the
    // end of a glide has marked them stale.
    m_linkShapesStale = false;
    m_linkShapes.clear();
    const auto &tables = m_model.tables();
    const auto &positions = shownPositions();
    for (const auto &link : m_model.links()) {
        const auto curve = G::linkCurve(tables, positions, link);
        if (!curve)
            continue;
        LinkShape shape;
        shape.id = link.id();
        shape.from = link.from;
        shape.to = link.to;
        // The four points are kept beside the path so that paintStillLayer can tell, by comparing
        // them, whether a link still lies where the layer drew it.
        shape.points = {curve->start, curve->control1, curve->control2, curve->end};
        shape.curve = QPainterPath(curve->start);
        shape.curve.cubicTo(curve->control1, curve->control2, curve->end);
        // A crow's foot at the child, a bar at the parent.
        const QPointF s = curve->start;
        const double sF = curve->startDirection;
        // With the start at (100, 50) and direction 1, three strokes run from (110, 50) to (100,
        // 44), (100, 50) and (100, 56), opening towards the card.
        for (const double dy : {-6.0, 0.0, 6.0}) {
            shape.marks.moveTo(s.x() + 10 * sF, s.y());
            shape.marks.lineTo(s.x(), s.y() + dy);
        }
        const QPointF e = curve->end;
        // With the end at (300, 80) and direction -1 the bar stands at x = 292, from y = 74 to 86.
        const double bar = e.x() + 8 * curve->endDirection;
        shape.marks.moveTo(bar, e.y() - 6);
        shape.marks.lineTo(bar, e.y() + 6);
        // The curve lies inside the hull of its four points; the marks and pens reach a little
        // beyond.
        shape.reach = QRectF(curve->start, curve->end)
                          .normalized()
                          .united(QRectF(curve->control1, curve->control2).normalized())
                          .adjusted(-12, -12, 12, 12);
        m_linkShapes.push_back(std::move(shape));
    }
    return m_linkShapes;
}

const QPixmap &RelationsCanvas::symbol(const QString &name, const QColor &color, double side)
{
    // The key holds what the drawing depends on, so the same symbol in two colours or sizes has
    // two entries. paintEvent empties the store when the appearance, ratio or font changes.
    const QString key = name + QLatin1Char('|') + color.name(QColor::HexArgb) + QLatin1Char('|') +
                        QString::number(side) + QLatin1Char('|') + QString::number(devicePixelRatioF());
    auto found = m_symbols.find(key);
    if (found == m_symbols.end())
        found = m_symbols.emplace(key, symbolPixmap(name, color, side, devicePixelRatioF())).first;
    return found->second;
}

const QPixmap &RelationsCanvas::cardImage(const RelationsTable &table, bool dark)
{
    auto &image = m_cardImages[table.name()];
    // The kept image serves while the columns and foreign keys equal the ones it was drawn from;
    // with the name, which is the key, they are what paintCard takes from the table. Another
    // appearance, ratio or font is handled in paintEvent by emptying the store.
    if (!image.pixmap.isNull() && image.columns == table.structure.columns &&
        image.foreignKeys == table.structure.foreignKeys)
        return image.pixmap;
    image.columns = table.structure.columns;
    image.foreignKeys = table.structure.foreignKeys;
    const double ratio = devicePixelRatioF();
    const QSizeF size(G::cardWidth, G::cardHeight(table.structure.columns.size()));
    // The margins leave room for what reaches beyond the card's edge, such as the table handle on
    // the right side.
    const QRectF area = QRectF(QPointF(0, 0), size).marginsAdded(cardImageMargins);
    // The pixmap is sized in pixels and drawn in points: at a ratio of 2, an area of 200 × 100
    // points takes 400 × 200 pixels, and setDevicePixelRatio lets the painter keep to points.
    image.pixmap = QPixmap((area.size() * ratio).toSize());
    image.pixmap.setDevicePixelRatio(ratio);
    // A new pixmap holds undefined pixels, and the margins must let the canvas show through.
    image.pixmap.fill(Qt::transparent);
    QPainter painter(&image.pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The area starts at a negative offset, so the painter is shifted to put the margin's corner
    // on the first pixel and the card's corner at (0, 0).
    painter.translate(-area.topLeft());
    paintCard(painter, table, QRectF(QPointF(0, 0), size), dark, false, std::nullopt);
    return image.pixmap;
}

void RelationsCanvas::paintEvent(QPaintEvent *event)
{
    const bool dark = darkAppearanceInUse();
    const double ratio = devicePixelRatioF();
    // What was drawn for another appearance, pixel ratio or font is drawn again.
    if (m_drawnDark != dark || m_drawnRatio != ratio || m_drawnFont != font()) {
        // The link shapes stay, as their outlines hold no colour. A null m_still makes
        // paintStillLayer draw the layer again, which would otherwise keep the old colours and the
        // old grid.
        m_drawnDark = dark;
        m_drawnRatio = ratio;
        m_drawnFont = font();
        m_cardImages.clear();
        m_symbols.clear();
        m_gridTile = QPixmap();
        m_still = QPixmap();
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Only what the frame exposes is drawn: the canvas of 80 cards is far larger than the view.
    const QRectF exposed = QRectF(event->rect()).adjusted(-1, -1, 1, 1);
    const auto &tables = m_model.tables();
    const auto &positions = shownPositions();

    // The grid and the links that stay still, from the layer kept for them; the links of a card
    // being moved are drawn afresh over it.
    const std::string *moving = m_dragged && m_moving ? &*m_dragged : nullptr;
    // Must come before paintStillLayer, which reads m_linkShapes as it stands and does not rebuild
    // it.
    auto &shapes = linkShapes();
    paintStillLayer(painter, exposed.toAlignedRect(), moving, dark);
    const QColor highlight = pinkAccent.resolve(dark);
    // Then the selected link, wider and in the highlight colour, over its plain self.
    for (auto &shape : shapes) {
        // A moving card's links are missing from the layer, so they are drawn here; a selected
        // link that stays still is in the layer already and gets its highlight on top. The reach
        // test skips links outside the exposed part.
        const bool moved = moving && (shape.from == *moving || shape.to == *moving);
        const bool selected = isSelected(shape);
        if ((moved || selected) && shape.reach.intersects(exposed))
            paintLink(painter, shape, dark, selected);
    }

    // Guides of the card being moved.
    QPen dashed(withAlpha(highlight, 0.8), 1);
    // Dash lengths count in pen widths: 4 points on and 4 off with this pen of 1, while the drawn
    // link's {2.5, 2} at width 2 gives 5 on and 4 off.
    dashed.setDashPattern({4, 4});
    dashed.setCapStyle(Qt::FlatCap);
    painter.setPen(dashed);
    if (m_guides.guideX)
        painter.drawLine(QPointF(*m_guides.guideX, 0), QPointF(*m_guides.guideX, height()));
    if (m_guides.guideY)
        painter.drawLine(QPointF(0, *m_guides.guideY), QPointF(width(), *m_guides.guideY));

    // The link being drawn, from its card's side to the pointer.
    std::optional<std::string> dropCard;
    std::optional<G::Field> dropRow;
    if (m_linkDrag) {
        if (const auto from = G::cardRect(tables, positions, m_linkDrag->from)) {
            QPen drawn(highlight, 2);
            drawn.setDashPattern({2.5, 2});
            drawn.setCapStyle(Qt::FlatCap);
            painter.setPen(drawn);
            const double x = m_linkDrag->side == G::Side::trailing ? from->right() : from->left();
            const double y = G::anchorY(m_model.table(m_linkDrag->from), m_linkDrag->column, *from);
            painter.drawLine(QPointF(x, y), m_linkDrag->point);
        }
        // The card and row under the pointer light up, never the source's own.
        dropCard = G::tableAt(tables, positions, m_linkDrag->point);
        dropRow = G::fieldAt(tables, positions, m_linkDrag->point);
        if (dropCard == std::optional<std::string>(m_linkDrag->from))
            dropCard.reset();
        if (dropRow && dropRow->table == m_linkDrag->from)
            dropRow.reset();
    }

    // The cards, each from its drawing kept until its table changes; a drop target is drawn
    // afresh with its highlights.
    std::set<std::string> drawn;
    for (const auto &table : tables) {
        const auto found = positions.find(table.name());
        const QPointF corner = found == positions.end() ? QPointF(0, 0) : found->second;
        const QRectF card(corner, QSizeF(G::cardWidth, G::cardHeight(table.structure.columns.size())));
        // The margins count here, or a card whose handle alone reaches into the exposed part would
        // be skipped.
        if (!card.marginsAdded(cardImageMargins).intersects(exposed))
            continue;
        const bool target = dropCard == std::optional<std::string>(table.name());
        const bool targetRow = dropRow && dropRow->table == table.name();
        // The highlights are not put into the kept image: it would then go on showing them after
        // the pointer has left.
        if (target || targetRow)
            paintCard(painter, table, card, dark, target,
                      targetRow ? std::optional<std::string>(dropRow->column) : std::nullopt);
        else
            painter.drawPixmap(card.topLeft() - QPointF(cardImageMargins.left(), cardImageMargins.top()),
                               cardImage(table, dark));
        drawn.insert(table.name());
        // Drawn over the card and outside its kept image, because the handles come and go with the
        // pointer. Where cards overlap, those drawn later lie over them.
        paintFieldHandles(painter, table, card, dark);
    }
    // The drawings of cards out of sight go once there are many, so that memory stays bounded.
    if (m_cardImages.size() > 40)
        std::erase_if(m_cardImages, [&](const auto &entry) { return !drawn.count(entry.first); });
}

bool RelationsCanvas::isSelected(const LinkShape &shape) const
{
    const auto &shown = m_model.shownLink();
    return shown && shown->id() == shape.id;
}

void RelationsCanvas::paintLink(QPainter &painter, LinkShape &shape, bool dark, bool selected)
{
    // Outlined when first drawn: while a card moves, the other links are made at every step but
    // drawn only into the layer of still links.
    if (shape.outline.isEmpty()) {
        // The outline is stored in the shape and lasts until linkShapes() rebuilds them; this is
        // why the shape is not const.
        shape.outline = outlineOf(shape.curve);
        shape.markOutline = outlineOf(shape.marks);
    }
    const QColor brand = brandAccent.resolve(dark);
    if (selected) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(pinkAccent.resolve(dark), 2.5));
        painter.drawPath(shape.curve);
    } else {
        painter.fillPath(shape.outline, withAlpha(brand, 0.85));
    }
    painter.fillPath(shape.markOutline, brand);
}

void RelationsCanvas::paintStillLayer(QPainter &painter, const QRect &exposed, const std::string *moving, bool dark)
{
    // What the layer shows: every link but the moving card's, where it lies, all plain (the
    // selected one is drawn over it). Links are stroked in many small spans, the dearest part of
    // a frame, so the layer is drawn again only when this changes or the view has scrolled off it.
    std::vector<StillLink> still;
    still.reserve(m_linkShapes.size());
    for (const auto &shape : m_linkShapes)
        if (!moving || (shape.from != *moving && shape.to != *moving))
            still.push_back(StillLink{shape.id, shape.points});
    const QRect bounds = rect();
    // `exposed` is clipped to the canvas first: the caller widens it by a point on each side, and
    // at the canvas's edge the layer, itself clipped, could never contain that point. The layer
    // would then be drawn again at every such frame.
    if (m_still.isNull() || still != m_stillLinks || !m_stillArea.contains(exposed.intersected(bounds))) {
        m_stillLinks = std::move(still);
        // The layer covers what the view shows and a margin around it, so that a short scroll
        // uses it as it is.
        const QRect visible = visibleRegion().boundingRect().united(exposed);
        m_stillArea = visible.adjusted(-stillMargin, -stillMargin, stillMargin, stillMargin).intersected(bounds);
        const double ratio = devicePixelRatioF();
        m_still = QPixmap(m_stillArea.size() * ratio);
        m_still.setDevicePixelRatio(ratio);
        QPainter layer(&m_still);
        layer.setRenderHint(QPainter::Antialiasing);
        // From here on the layer is drawn in canvas coordinates. The tile's pattern is shifted
        // with them, so the grid lies at the same canvas points wherever the layer begins and does
        // not jump when it is drawn again.
        layer.translate(-m_stillArea.topLeft());
        // The tile is opaque: copied, not blended.
        layer.setCompositionMode(QPainter::CompositionMode_Source);
        layer.fillRect(m_stillArea, QBrush(gridTile(dark)));
        layer.setCompositionMode(QPainter::CompositionMode_SourceOver);
        const QRectF area(m_stillArea);
        for (auto &shape : m_linkShapes)
            if ((!moving || (shape.from != *moving && shape.to != *moving)) && shape.reach.intersects(area))
                paintLink(layer, shape, dark, false);
    }
    // The source rectangle is in the pixmap's pixels, the target in points. With the layer
    // starting at x = 100, an exposed part at x = 110 and a ratio of 2, reading starts at pixel
    // 20.
    const QRect shown = exposed.intersected(m_stillArea);
    painter.drawPixmap(shown, m_still, QRectF(QPointF(shown.topLeft() - m_stillArea.topLeft()) * m_still.devicePixelRatio(),
                                               QSizeF(shown.size()) * m_still.devicePixelRatio()).toRect());
}

const QPixmap &RelationsCanvas::gridTile(bool dark)
{
    // The grid: minor lines every 4 points, major ones every 32, filled from one tile so that a
    // layer costs one fill instead of hundreds of lines. The tile holds 8 × 8 of the grid's
    // squares of 32, since a fill walks the tile's width piece by piece along every row.
    if (!m_gridTile.isNull())
        return m_gridTile;
    // Must stay a multiple of 32, or the major lines would not be evenly spaced from tile to tile:
    // 256 is 8 squares.
    constexpr double side = 256;
    const double ratio = devicePixelRatioF();
    m_gridTile = QPixmap(QSize(int(side), int(side)) * ratio);
    m_gridTile.setDevicePixelRatio(ratio);
    m_gridTile.fill(EditorColors::background.resolve(dark));
    QPainter tile(&m_gridTile);
    tile.setRenderHint(QPainter::Antialiasing);
    const QColor ink = EditorColors::foreground.resolve(dark);
    tile.setPen(QPen(withAlpha(ink, 0.025), 0.5));
    // With lines every 4 points this draws 4, 8 and so on up to 28 and skips 32, where a major
    // line goes; 0 is left out for the same reason.
    for (double at = G::grid; at < side; at += G::grid)
        if (std::fmod(at, 32) != 0) {
            tile.drawLine(QPointF(at, 0), QPointF(at, side));
            tile.drawLine(QPointF(0, at), QPointF(side, at));
        }
    // A major line on the tile's edge shows half in this tile and half in the next.
    tile.setPen(QPen(withAlpha(ink, 0.06), 0.5));
    for (double at = 0; at <= side; at += 32) {
        tile.drawLine(QPointF(at, 0), QPointF(at, side));
        tile.drawLine(QPointF(0, at), QPointF(side, at));
    }
    return m_gridTile;
}

// Draws a whole card at `card`: cardImage calls it at (0, 0) without highlights to fill the kept
// image, paintEvent at the card's place on the canvas for a drop target. All places are reckoned
// from `card`, so both give the same drawing.
void RelationsCanvas::paintCard(QPainter &painter, const RelationsTable &table, const QRectF &card, bool dark,
                                bool dropTarget, const std::optional<std::string> &dropColumn)
{
    const QColor brand = brandAccent.resolve(dark);
    const QColor secondary = secondaryText.resolve(dark);
    const QColor text = EditorColors::foreground.resolve(dark);
    const QColor highlight = pinkAccent.resolve(dark);
    QPainterPath shape;
    // Half a point inwards, so that the border of 1 point lies wholly inside the card instead of
    // straddling its edge.
    shape.addRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.setPen(Qt::NoPen);
    painter.fillPath(shape, tileColor.resolve(dark));
    const QRectF header(card.topLeft(), QSizeF(card.width(), G::headerHeight));
    painter.fillRect(header, barColor.resolve(dark));
    // The border comes after the header's fill, which would otherwise cover its upper part.
    painter.setPen(QPen(dropTarget ? highlight : borderColor.resolve(dark), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);

    // Header: the table symbol and the name.
    const double symbolSide = 14;
    const QRectF symbolRect(header.left() + 10, header.center().y() - symbolSide / 2, symbolSide, symbolSide);
    painter.drawPixmap(symbolRect.topLeft(), symbol(QStringLiteral("tablecells"), highlight, symbolSide));
    QFont nameFont = font();
    nameFont.setWeight(QFont::DemiBold);
    painter.setFont(nameFont);
    painter.setPen(text);
    // The name gets what is left between the symbol and the right padding: 6 points after the
    // symbol, 10 on the right. The same width is used for eliding, so a long name ends in an
    // ellipsis inside the card.
    const QRectF nameRect(symbolRect.right() + 6, header.top(), header.right() - 10 - symbolRect.right() - 6,
                          header.height());
    painter.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(qText(table.name()), Qt::ElideRight, int(nameRect.width())));

    // Rows: the mark, the name and the type.
    std::set<std::string> keyColumns;
    for (const auto &key : table.structure.foreignKeys)
        keyColumns.insert(key.columns.begin(), key.columns.end());
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    const QFontMetrics smallMetrics(small);
    const QFontMetrics captionMetrics(caption);
    const auto &columns = table.structure.columns;
    for (std::size_t i = 0; i < columns.size() && i < static_cast<std::size_t>(G::maxRows); ++i) {
        // Row i starts 40 points below the card's top plus i row heights; the "+N colonne" line
        // uses the same sum with maxRows in place of i, right under the last row. The hit tests in
        // RelationsGeometry must agree with these places.
        const QRectF row(card.left() + 10, card.top() + 40 + G::rowHeight * static_cast<double>(i), card.width() - 20,
                         G::rowHeight);
        if (dropColumn == columns[i].name)
            painter.fillRect(row, withAlpha(highlight, 0.18));
        // The mark, centred in a box 12 points wide: a key, a link, or a small dot.
        const QPointF mark(row.left() + 6, row.center().y());
        // The primary key wins: a column that is also part of a foreign key shows the key, not the
        // link.
        if (columns[i].isPrimaryKey || keyColumns.count(columns[i].name)) {
            const bool primary = columns[i].isPrimaryKey;
            const double side = 11;
            painter.drawPixmap(mark - QPointF(side / 2, side / 2),
                               symbol(primary ? QStringLiteral("key.fill") : QStringLiteral("link"),
                                      primary ? EditorColors::orange.resolve(dark) : brand, side));
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(secondary);
            painter.drawEllipse(mark, 2, 2);
        }
        painter.setFont(small);
        painter.setPen(secondary);
        const QString type = qText(columns[i].dataType);
        // A little slack: elision measures in fractions and would cut a word that just fits.
        const int typeWidth = std::min(smallMetrics.horizontalAdvance(type) + 2, 90);
        const QRectF typeRect(row.right() - typeWidth, row.top(), typeWidth, row.height());
        painter.drawText(typeRect, Qt::AlignVCenter | Qt::AlignRight,
                         smallMetrics.elidedText(type, Qt::ElideRight, typeWidth));
        painter.setFont(caption);
        painter.setPen(text);
        // The type is measured first and takes at most 90 points; the name gets the rest. With the
        // row at 10 and the type at 150, the name runs from 28 to 146: 18 points for the mark, 4
        // before the type.
        const QRectF nameArea(row.left() + 18, row.top(), typeRect.left() - 4 - row.left() - 18, row.height());
        painter.drawText(nameArea, Qt::AlignVCenter | Qt::AlignLeft,
                         captionMetrics.elidedText(qText(columns[i].name), Qt::ElideRight, int(nameArea.width())));
    }
    if (columns.size() > static_cast<std::size_t>(G::maxRows)) {
        painter.setFont(small);
        painter.setPen(secondary);
        const QRectF more(card.left() + 10, card.top() + 40 + G::rowHeight * G::maxRows, card.width() - 20,
                          G::rowHeight);
        painter.drawText(more, Qt::AlignVCenter | Qt::AlignLeft,
                         tr("+%1 colonne").arg(countText(static_cast<long long>(columns.size()) - G::maxRows)));
    }

    // The table handle on the right edge, level with the header, on a disc of the window colour.
    const QPointF handle = G::tableHandleCentre(card);
    painter.setPen(Qt::NoPen);
    painter.setBrush(EditorColors::background.resolve(dark));
    painter.drawEllipse(handle, G::tableHandleRadius, G::tableHandleRadius);
    const double handleSide = 17;
    painter.drawPixmap(handle - QPointF(handleSide / 2, handleSide / 2),
                       symbol(QStringLiteral("plus.circle.fill"), brand, handleSide));
}

void RelationsCanvas::paintFieldHandles(QPainter &painter, const RelationsTable &table, const QRectF &card, bool dark)
{
    // The hovered row's handle on the pointer's side, or the one a link is drawn from.
    if (!m_linkDrag && !(m_hovered && m_hovered->table == table.name()))
        return;
    const auto &columns = table.structure.columns;
    // Columns past maxRows have no row on the card, so they get no handle either.
    for (std::size_t i = 0; i < columns.size() && i < static_cast<std::size_t>(G::maxRows); ++i)
        for (const G::Side side : {G::Side::leading, G::Side::trailing}) {
            if (!fieldHandleShown(table.name(), columns[i].name, side))
                continue;
            const QPointF centre = G::fieldHandleCentre(card, i, side);
            painter.setPen(Qt::NoPen);
            painter.setBrush(brandAccent.resolve(dark));
            // The ring drawn next, 2 wide at radius 4 in the background colour, covers this disc
            // from radius 3 to 5, which leaves a dot of radius 3 set off from the card.
            painter.drawEllipse(centre, 5, 5);
            painter.setPen(QPen(EditorColors::background.resolve(dark), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(centre, 4, 4);
        }
}

bool RelationsCanvas::fieldHandleShown(const std::string &table, const std::string &column, G::Side side) const
{
    // While a link is drawn, hovering does not count: the one handle shown is the one the drag
    // started from. mousePressEvent asks here too, so a field handle that is not shown cannot be
    // pressed.
    if (m_linkDrag)
        return m_linkDrag->from == table && m_linkDrag->column == column && m_linkDrag->side == side;
    return m_hovered && m_hovered->table == table && m_hovered->column == column && m_hoveredSide == side;
}

void RelationsCanvas::hover(QPointF point)
{
    // A handle keeps its row hovered while the pointer moves onto it, past the row's padding.
    auto under = G::fieldHandleAt(m_model.tables(), shownPositions(), point);
    // A handle of a row that is not hovered gives way to the row under the pointer; without such a
    // row it stands, and its own row becomes the hovered one.
    if (!under || !(m_hovered == std::optional<G::Field>(under->field)))
        if (const auto row = G::hoveredRow(m_model.tables(), shownPositions(), point))
            under = row;
    const std::optional<G::Field> field = under ? std::optional<G::Field>(under->field) : std::nullopt;
    // With nothing under the pointer the side keeps its last value, so the field alone decides
    // whether something changed. Moves within the same row and side cause no repaint.
    const G::Side side = under ? under->side : m_hoveredSide;
    if (field == m_hovered && side == m_hoveredSide)
        return;
    m_hovered = field;
    m_hoveredSide = side;
    update();
}

bool RelationsCanvas::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const QPoint at = static_cast<QHelpEvent *>(event)->pos();
        const auto &tables = m_model.tables();
        const auto &positions = shownPositions();
        if (G::tableHandleAt(tables, positions, at))
            QToolTip::showText(mapToGlobal(at), tr("Trascina su un'altra tabella per collegarle"), this);
        else if (G::fieldHandleAt(tables, positions, at))
            QToolTip::showText(mapToGlobal(at),
                               tr("Trascina su un campo di un'altra tabella per collegare questi due campi"), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

void RelationsCanvas::mousePressEvent(QMouseEvent *event)
{
    const QPointF point = event->position();
    if (event->button() != Qt::LeftButton)
        return;
    // A press stops a glide where it was going: the cards are where the model has them.
    endGlide();
    const auto &tables = m_model.tables();
    const auto &positions = m_model.positions();
    // The handles lie over the header and rows, so they are looked for first.
    if (const auto table = G::tableHandleAt(tables, positions, point)) {
        // The handle is merely armed here, so a click on it draws nothing. mouseMoveEvent turns it
        // into m_linkDrag after 10 points.
        m_pressedHandle = LinkDrag{*table, std::nullopt, G::Side::trailing, point};
        m_pressedAt = point;
        return;
    }
    if (const auto handle = G::fieldHandleAt(tables, positions, point);
        handle && fieldHandleShown(handle->field.table, handle->field.column, handle->side)) {
        m_pressedHandle = LinkDrag{handle->field.table, handle->field.column, handle->side, point};
        m_pressedAt = point;
        return;
    }
    const auto name = G::tableAt(tables, positions, point);
    if (!name)
        return;
    // tableAt has just found the card in the same positions, so cardRect is dereferenced without a
    // test.
    const QRectF card = *G::cardRect(tables, positions, *name);
    // A card is moved by its header; a press on a row starts nothing.
    if (point.y() >= card.top() + G::headerHeight)
        return;
    m_dragged = name;
    m_pressedAt = point;
    // The card's corner at the press is kept so that the drag can add the whole way of the pointer
    // to it at each move. Adding to the snapped position instead would let the snapping pile up.
    m_startedAt = card.topLeft();
    m_moving = false;
}

void RelationsCanvas::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF point = event->position();
    const QPointF moved = point - m_pressedAt;
    // A drag starts only once the pointer has gone 10 points, so a click never nudges a card.
    const bool far = std::hypot(moved.x(), moved.y()) >= 10;
    if (m_pressedHandle) {
        // Once the link is being drawn, the distance no longer counts: the pointer may come back
        // near the start without the line standing still.
        if (!m_linkDrag && !far)
            return;
        m_linkDrag = *m_pressedHandle;
        m_linkDrag->point = point;
        update();
        return;
    }
    if (!m_dragged) {
        if (!(event->buttons() & Qt::LeftButton))
            hover(point);
        return;
    }
    if (!m_moving && !far)
        return;
    m_moving = true;
    // snap gives both the card's place and the guide lines that paintEvent draws. The guides are
    // set before dragPosition, whose `changed` makes the view refresh the canvas.
    m_guides = G::snap(m_model.tables(), m_model.positions(), *m_dragged, m_startedAt + moved);
    m_model.dragPosition(*m_dragged, m_guides.position);
}

void RelationsCanvas::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_linkDrag) {
        const LinkDrag drag = *m_linkDrag;
        // Cleared before setProposal, whose `changed` makes the view open the sheet: by then the
        // canvas must no longer be drawing a link. The copy keeps what the rest of the release
        // needs.
        m_linkDrag.reset();
        const QPointF point = event->position();
        const auto target = G::tableAt(m_model.tables(), m_model.positions(), point);
        // hover() is not called during a link drag, so the hovered row would still be the
        // source's.
        if (drag.column)
            m_hovered.reset();
        if (target && *target != drag.from) {
            RelationsModel::Proposal proposal{drag.from, *target, drag.column, std::nullopt};
            // A table drag proposes the tables alone, even when it ends on a row.
            if (drag.column)
                if (const auto field = G::fieldAt(m_model.tables(), m_model.positions(), point))
                    proposal.toColumn = field->column;
            m_model.setProposal(std::move(proposal));
        }
    }
    m_pressedHandle.reset();
    // The card's place is stored once, where the drag ends.
    if (m_dragged && m_moving)
        m_model.savePositions();
    m_dragged.reset();
    m_moving = false;
    m_guides = {};
    update();
}

void RelationsCanvas::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    // A link drag may leave the canvas and come back, so the hovered row is left alone until the
    // release.
    if (!m_linkDrag && m_hovered) {
        m_hovered.reset();
        update();
    }
}

void RelationsCanvas::mouseDoubleClickEvent(QMouseEvent *event)
{
    const QPointF point = event->position();
    // A card lies over the links: a double click on it never reaches them, and its second press
    // starts a drag as any press would.
    if (G::tableAt(m_model.tables(), shownPositions(), point) ||
        G::tableHandleAt(m_model.tables(), shownPositions(), point) ||
        G::fieldHandleAt(m_model.tables(), shownPositions(), point)) {
        mousePressEvent(event);
        return;
    }
    endGlide();
    // The list is kept in a local because linkAt answers with an index into it, and links() builds
    // a new vector at each call.
    const auto links = m_model.links();
    if (const auto index = G::linkAt(m_model.tables(), m_model.positions(), links, point))
        m_model.setShownLink(links[*index]);
}

// Link sheet.

QString LinkFormulaSheet::meaning(const std::optional<std::string> &rule, bool onDelete)
{
    const QString fallback = tr("impedito se la riga è usata (predefinito)");
    if (!rule)
        return fallback;
    // Compared in capitals, so "cascade" and "CASCADE" read alike. An absent rule and a text not
    // listed here both get the default's wording.
    const QString upper = qText(*rule).toUpper();
    if (upper == QLatin1String("CASCADE"))
        return onDelete ? tr("si eliminano anche le righe collegate") : tr("si aggiornano anche le righe collegate");
    if (upper == QLatin1String("SET NULL"))
        return tr("il collegamento si svuota");
    if (upper == QLatin1String("SET DEFAULT"))
        return tr("il collegamento torna al valore predefinito");
    if (upper == QLatin1String("RESTRICT") || upper == QLatin1String("NO ACTION"))
        return tr("impedito se la riga è usata");
    return fallback;
}

QString LinkFormulaSheet::kindText(const RelationsModel &model, const RelationsLink &link)
{
    if (model.isOneToOne(link))
        return tr("Uno a uno");
    return tr("Molti «%1» → un «%2»").arg(qText(link.from), qText(link.to));
}

LinkFormulaSheet::LinkFormulaSheet(RelationsModel &model, const RelationsLink &link, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("relations.formula"));
    setWindowTitle(qText(link.name));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(520);
    const bool dark = darkAppearanceInUse();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    auto *title = plainLabel(qText(link.name));
    title->setObjectName(QStringLiteral("relations.formula.name"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::foreground.resolve(dark).name()));
    auto *header = symbolRow(QStringLiteral("point.3.connected.trianglepath.dotted"), brandAccent.resolve(dark), title,
                             18);
    // Relies on symbolRow giving its widget a QHBoxLayout: the cast is not checked at run time.
    static_cast<QHBoxLayout *>(header->layout())->setSpacing(8);
    layout->addWidget(header);
    auto *columns = plainLabel(qText(link.from) + "." + joined(link.columns) + QStringLiteral("  →  ") + qText(link.to) + "." +
                               joined(link.referencedColumns));
    columns->setObjectName(QStringLiteral("relations.formula.columns"));
    columns->setTextInteractionFlags(Qt::TextSelectableByMouse);
    columns->setFont(QFont(QStringLiteral("monospace")));
    layout->addWidget(columns);
    auto *facts = new QGridLayout;
    facts->setHorizontalSpacing(12);
    facts->setVerticalSpacing(6);
    const QString secondary = QStringLiteral("color: %1;").arg(secondaryText.resolve(dark).name());
    const std::vector<std::pair<QString, QString>> rows = {
        {tr("Tipo"), kindText(model, link)},
        {tr("Eliminando una riga di «%1»").arg(qText(link.to)), meaning(link.onDelete, true)},
        {tr("Cambiando la chiave in «%1»").arg(qText(link.to)), meaning(link.onUpdate, false)},
    };
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        auto *label = plainLabel(rows[static_cast<std::size_t>(i)].first);
        label->setStyleSheet(secondary);
        auto *value = plainLabel(rows[static_cast<std::size_t>(i)].second);
        value->setObjectName(QStringLiteral("relations.formula.fact%1").arg(i));
        facts->addWidget(label, i, 0);
        facts->addWidget(value, i, 1);
    }
    facts->setColumnStretch(1, 1);
    layout->addLayout(facts);
    auto *formula = new ReadOnlySQLView;
    formula->setObjectName(QStringLiteral("relations.formula.sql"));
    formula->show(qText(model.formula(link)), model.workspace().session()->dialect().flavor,
                  model.workspace().settings().number("editorFontSize").value_or(13));
    auto *box = new RoundedFrame(formula);
    box->setObjectName(QStringLiteral("relations.formula.sqlBox"));
    box->setFixedHeight(130);
    layout->addWidget(box);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(tr("Chiudi"));
    close->setObjectName(QStringLiteral("relations.formula.close"));
    close->setMinimumWidth(92);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}

// Screen.

QString RelationsView::countsText(std::size_t tables, std::size_t links)
{
    const QString tableText = tables == 1 ? tr("1 tabella") : tr("%1 tabelle").arg(countText(static_cast<long long>(tables)));
    const QString linkText = links == 1 ? tr("1 relazione") : tr("%1 relazioni").arg(countText(static_cast<long long>(links)));
    return tableText + QStringLiteral(" · ") + linkText;
}

// `keep` shares the ownership of the model so that it lives at least as long as the view; without
// it the caller must see to that, since m_model does not own the model.
RelationsView::RelationsView(RelationsModel &model, QWidget *parent, std::shared_ptr<RelationsModel> keep)
    : QWidget(parent), m_keep(std::move(keep)), m_model(model)
{
    setObjectName(QStringLiteral("relations.view"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_content = new QStackedWidget;
    m_empty = new UnavailableNotice;
    m_empty->setObjectName(QStringLiteral("relations.empty"));
    m_empty->setTexts(tr("Nessuna tabella"), tr("Questo schema non ha tabelle da collegare."));
    m_content->addWidget(m_empty);
    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_canvas = new RelationsCanvas(model);
    // The scroll area owns the canvas from here on and, as it is not told to resize it, scrolls
    // over the size that refresh() fixes.
    m_scroll->setWidget(m_canvas);
    m_content->addWidget(m_scroll);
    layout->addWidget(m_content, 1);
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    layout->addWidget(line);

    auto *footer = new QWidget;
    footer->setObjectName(QStringLiteral("relations.footer"));
    footer->setFixedHeight(38);
    footer->setAutoFillBackground(true);
    m_footer = footer;
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(10);
    m_busy = new QProgressBar;
    m_busy->setRange(0, 0);
    m_busy->setFixedWidth(40);
    m_busy->setTextVisible(false);
    row->addWidget(m_busy);
    m_counts = new QLabel;
    m_counts->setObjectName(QStringLiteral("relations.counts"));
    row->addWidget(m_counts);
    m_cap = new QLabel(tr("Le prime %1").arg(countText(RelationsModel::tableLimit)));
    m_cap->setObjectName(QStringLiteral("relations.cap"));
    row->addWidget(m_cap);
    row->addStretch(1);
    m_hint = new QLabel(tr("Trascina dal ⊕ di una tabella a un'altra per collegarle"));
    auto *hint = m_hint;
    row->addWidget(hint);
    m_arrange = new QPushButton(tr("Allinea"));
    m_arrange->setObjectName(QStringLiteral("relations.arrange"));
    m_arrange->setToolTip(tr("Rimette le tabelle in righe sulla griglia, quelle collegate vicine"));
    // Goes through the canvas and not straight to the model, so that the cards glide to their new
    // places.
    connect(m_arrange, &QPushButton::clicked, this, [this] { m_canvas->arrange(); });
    row->addWidget(m_arrange);
    layout->addWidget(footer);

    connect(&m_model, &RelationsModel::changed, this, &RelationsView::sync);
    // The signal reports later changes; the first state, which may already be a loaded one, has to
    // be put on the screen here.
    applyColours();
    sync();
}

void RelationsView::applyColours()
{
    // Remembered for changeEvent, which recolours when the appearance differs from this one and
    // not at every palette change. The style sheets and pixmaps hold fixed colours, so they have
    // to be made again.
    m_colouredDark = darkAppearanceInUse();
    QPalette bar = m_footer->palette();
    bar.setColor(QPalette::Window, barColor.current());
    m_footer->setPalette(bar);
    const QString callout = QStringLiteral("color: %1;").arg(secondaryText.current().name());
    for (QLabel *label : {m_counts, m_cap, m_hint})
        label->setStyleSheet(callout);
    m_arrange->setIcon(symbolIcon(QStringLiteral("square.grid.3x3"), secondaryText.current()));
    m_empty->setSymbol(symbolPixmap(QStringLiteral("tablecells"), secondaryText.current(), 40, devicePixelRatioF()));
}

void RelationsView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Another appearance recolours the footer and the symbols at once.
    if (event->type() == QEvent::PaletteChange && m_colouredDark != darkAppearanceInUse())
        applyColours();
}

RelationsView::~RelationsView()
{
    // The canvas ends its gestures while the model it stores into is surely alive.
    m_canvas->endGestures();
}

RelationSheet *RelationsView::relationSheet() const
{
    return m_relation.data();
}

// The tables are loaded when the tab is first shown, not when it is built.
void RelationsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Returning to the tab does not reload what is loaded.
    if (m_model.tables().empty() && !m_model.isLoading())
        m_model.load();
}

void RelationsView::sync()
{
    // While a first load runs the canvas is shown empty, so that the notice of a schema without
    // tables does not flash up.
    const bool canvas = !m_model.tables().empty() || m_model.isLoading();
    m_content->setCurrentWidget(canvas ? static_cast<QWidget *>(m_scroll) : m_empty);
    m_busy->setVisible(m_model.isLoading());
    m_counts->setText(countsText(m_model.tables().size(), m_model.links().size()));
    const auto &objects = m_model.workspace().objects();
    // Counted from the workspace's objects, since the model holds at most 80 tables and cannot
    // tell 80 from more. With 81 the label shows.
    const auto tables = std::count_if(objects.begin(), objects.end(),
                                      [](const DBObject &object) { return object.ref.kind == DBObjectKind::table; });
    m_cap->setVisible(static_cast<std::size_t>(tables) > RelationsModel::tableLimit);
    m_arrange->setEnabled(!m_model.tables().empty());
    m_canvas->refresh();
    // sync() runs at each `changed`, so the test of m_formula keeps a second sheet from opening
    // over the first.
    if (m_model.shownLink() && !m_formula) {
        auto *sheet = new LinkFormulaSheet(m_model, *m_model.shownLink(), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        m_formula = sheet;
        // Clearing the link when the sheet ends is what lets the same link be shown again:
        // setShownLink ignores a value equal to the present one, and a link left set would bring
        // the sheet back at a later sync.
        connect(sheet, &QDialog::finished, this, [this] { m_model.setShownLink(std::nullopt); });
        sheet->open();
    }
    // The proposal the canvas sets at the end of a link drag arrives here, and it leaves the model
    // when the sheet ends, whether it was accepted or dismissed.
    if (m_model.proposal() && !m_relation) {
        auto *sheet = new RelationSheet(m_model, *m_model.proposal(), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        m_relation = sheet;
        connect(sheet, &QDialog::finished, this, [this] { m_model.setProposal(std::nullopt); });
        sheet->open();
    }
}

} // namespace pelmar::app
