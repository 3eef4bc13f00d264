// RelationsView: the relations designer's screen: the schema's tables as cards on a scrolling
// canvas with a fine grid, their foreign keys as curved links with a crow's foot and a bar, and a
// footer with the counts and "Allinea". A card moves by its header, snapping to the grid and to
// the edges and centres of the other cards with dashed guides. Dragging a table's ⊕ or a column's
// handle onto another card proposes a relation, which RelationSheet defines; a double click on a
// link shows its constraint in LinkFormulaSheet.
#pragma once

#include <QDialog>
#include <QFont>
#include <QMarginsF>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/relations/relations_geometry.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVariantAnimation;

namespace pelmar::app {

class RelationSheet;
class RelationsModel;
class UnavailableNotice;

// The canvas: grid, links and guides under the cards; drags of card headers and of the handles
// links are drawn from; the hovered row's handle.
class RelationsCanvas : public QWidget {
    Q_OBJECT
public:
    // The link being drawn: from a table's ⊕ (no column) or a column's handle on a side.
    struct LinkDrag {
        std::string from;
        std::optional<std::string> column;
        RelationsGeometry::Side side = RelationsGeometry::Side::trailing;
        QPointF point;
    };

    explicit RelationsCanvas(RelationsModel &model, QWidget *parent = nullptr);
    void refresh();
    // "Allinea": the model places every card afresh and stores the places at once; the cards
    // glide there from where they were, on a spring.
    void arrange();
    bool isGliding() const { return m_glided.has_value(); }
    QVariantAnimation *glide() const { return m_glide; }
    // Where the cards are drawn and met by the pointer: the model's places, or the glide's.
    const CardPositions &shownPositions() const;
    // Ends what was under way: a moved card's place is stored and a glide is at its end.
    void endGestures();
    const RelationsGeometry::Snap &guides() const { return m_guides; }
    const std::optional<LinkDrag> &linkDrag() const { return m_linkDrag; }
    const std::optional<RelationsGeometry::Field> &hoveredField() const { return m_hovered; }
    RelationsGeometry::Side hoveredSide() const { return m_hoveredSide; }
    QSize sizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    // A link's curve and end marks, made when the cards move rather than at every frame.
    struct LinkShape {
        std::string id;
        std::string from;
        std::string to;
        std::array<QPointF, 4> points; // start, the two control points, end
        QPainterPath curve;
        QPainterPath marks;
        QPainterPath outline; // the curve and marks stroked, made when first drawn
        QPainterPath markOutline;
        QRectF reach;
    };
    // A link as the layer of still links drew it.
    struct StillLink {
        std::string id;
        std::array<QPointF, 4> points;
        bool operator==(const StillLink &) const = default;
    };
    static constexpr int stillMargin = 128;
    // A card as last drawn, kept until the columns or keys it shows change: the frame only
    // copies it.
    struct CardImage {
        std::vector<ColumnInfo> columns;
        std::vector<ForeignKeyInfo> foreignKeys;
        QPixmap pixmap;
    };
    // The card's drawing reaches past its rect by the ⊕ handle on its right edge.
    static constexpr QMarginsF cardImageMargins{2, 2, 10, 2};

    void paintCard(QPainter &painter, const RelationsTable &table, const QRectF &rect, bool dark, bool dropTarget,
                   const std::optional<std::string> &dropColumn);
    void paintFieldHandles(QPainter &painter, const RelationsTable &table, const QRectF &card, bool dark);
    const QPixmap &cardImage(const RelationsTable &table, bool dark);
    const QPixmap &symbol(const QString &name, const QColor &color, double side);
    std::vector<LinkShape> &linkShapes();
    bool isSelected(const LinkShape &shape) const;
    void paintLink(QPainter &painter, LinkShape &shape, bool dark, bool selected);
    // The grid and every link but those of the card `moving`, copied from a layer drawn again
    // only when they change or the exposed rect leaves it.
    void paintStillLayer(QPainter &painter, const QRect &exposed, const std::string *moving, bool dark);
    const QPixmap &gridTile(bool dark);
    void endGlide();
    void hover(QPointF point);
    bool fieldHandleShown(const std::string &table, const std::string &column, RelationsGeometry::Side side) const;

    RelationsModel &m_model;
    // The card being moved: its table, where the press was and where the card was then.
    std::optional<std::string> m_dragged;
    QPointF m_pressedAt;
    QPointF m_startedAt;
    bool m_moving = false;
    RelationsGeometry::Snap m_guides;
    // A press on a handle, which becomes a link drag once the pointer has gone 10 points.
    std::optional<LinkDrag> m_pressedHandle;
    std::optional<LinkDrag> m_linkDrag;
    std::optional<RelationsGeometry::Field> m_hovered;
    RelationsGeometry::Side m_hoveredSide = RelationsGeometry::Side::trailing;
    QPixmap m_gridTile;
    // What the kept drawings were made for; another appearance, pixel ratio or font remakes them.
    bool m_drawnDark = false;
    double m_drawnRatio = 0;
    QFont m_drawnFont;
    std::map<std::string, CardImage> m_cardImages;
    std::map<QString, QPixmap> m_symbols;
    std::vector<LinkShape> m_linkShapes;
    bool m_linkShapesStale = true;
    QPixmap m_still;
    QRect m_stillArea;
    std::vector<StillLink> m_stillLinks;
    // The glide of "Allinea": from where the cards were to the model's places.
    QVariantAnimation *m_glide = nullptr;
    CardPositions m_glideFrom;
    std::optional<CardPositions> m_glided;
};

// One link's name, columns, kind, rules and constraint text; "Chiudi" closes it.
class LinkFormulaSheet : public QDialog {
    Q_OBJECT
public:
    LinkFormulaSheet(RelationsModel &model, const RelationsLink &link, QWidget *parent = nullptr);
    // What a rule means for the rows that point at a deleted row (`onDelete`) or a changed key.
    static QString meaning(const std::optional<std::string> &rule, bool onDelete);
    static QString kindText(const RelationsModel &model, const RelationsLink &link);
};

class RelationsView : public QWidget {
    Q_OBJECT
public:
    // `keep` holds the model for as long as the view when the tab that owns it may go first.
    explicit RelationsView(RelationsModel &model, QWidget *parent = nullptr,
                           std::shared_ptr<RelationsModel> keep = nullptr);
    ~RelationsView() override;
    RelationsModel &model() const { return m_model; }
    RelationsCanvas *canvas() const { return m_canvas; }
    LinkFormulaSheet *formulaSheet() const { return m_formula.data(); }
    RelationSheet *relationSheet() const;
    // "%1 tabelle · %2 relazioni".
    static QString countsText(std::size_t tables, std::size_t links);

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void sync();
    void applyColours();

    std::shared_ptr<RelationsModel> m_keep;
    RelationsModel &m_model;
    QStackedWidget *m_content = nullptr;
    UnavailableNotice *m_empty = nullptr;
    QScrollArea *m_scroll = nullptr;
    RelationsCanvas *m_canvas = nullptr;
    QProgressBar *m_busy = nullptr;
    QLabel *m_counts = nullptr;
    QLabel *m_cap = nullptr;
    QLabel *m_hint = nullptr;
    QWidget *m_footer = nullptr;
    QPushButton *m_arrange = nullptr;
    bool m_colouredDark = false;
    QPointer<LinkFormulaSheet> m_formula;
    QPointer<RelationSheet> m_relation;
};

} // namespace pelmar::app
