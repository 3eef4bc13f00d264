// The connection cards and SFTP tiles painted from their texts and laid out by the grid layout.
#include "app/library/connection_grid_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QFontMetricsF>
#include <QHash>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <array>
#include <cmath>
#include <memory>

#include "app/library/connection_selection.h"
#include "app/library/library_symbols.h"
#include "app/kit/badges.h"
#include "app/kit/formatting.h"
#include "app/kit/qt_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

bool isFileEngine(DatabaseEngine engine)
{
    return engine == DatabaseEngine::sqlite || engine == DatabaseEngine::duckdb;
}

} // namespace

ConnectionGridView::ConnectionGridView(QWidget *parent)
    : CardGridArea(QStringLiteral("library.connectionGrid"), parent)
{
    const QFontMetricsF name(cardNameFont()), detail(cardDetailFont());
    m_lines = {name.height(), detail.height(), 16};
}

struct ConnectionGridView::MeasuredWidths {
    std::array<QFont, 3> fonts;
    std::array<QFontMetricsF, 3> metrics;
    std::array<QHash<QString, double>, 3> widths;
};

TextMeasurer ConnectionGridView::measurer() const
{
    const std::array<QFont, 3> fonts{cardNameFont(), cardDetailFont(), cardTagFont()};
    // A new font (settings, style) measures anew; so does a cache grown past any one library.
    constexpr qsizetype mostWidths = 50'000;
    if (!m_measured || m_measured->fonts != fonts || m_measured->widths[0].size() > mostWidths ||
        m_measured->widths[1].size() > mostWidths)
        m_measured = std::make_shared<MeasuredWidths>(MeasuredWidths{
            fonts, {QFontMetricsF(fonts[0]), QFontMetricsF(fonts[1]), QFontMetricsF(fonts[2])}, {}});
    return [measured = m_measured](const QString &text, CardFont font) {
        const auto index = static_cast<std::size_t>(font);
        auto found = measured->widths[index].constFind(text);
        if (found != measured->widths[index].constEnd())
            return *found;
        const double width = measured->metrics[index].horizontalAdvance(text);
        measured->widths[index].insert(text, width);
        return width;
    };
}

void ConnectionGridView::setContent(ConnectionGridContent content)
{
    m_content = std::move(content);
    m_input = {};
    m_input.inServer = m_content.server.has_value();
    m_input.tilesOnly = m_content.tilesOnly;
    if (m_input.tilesOnly) {
        setScrolls(false);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    m_input.cards.reserve(m_content.items.size());
    for (const ConnectionProfile &profile : m_content.items)
        m_input.cards.push_back({profile, serverOf(profile), sampleOf(profile).has_value(), m_input.inServer});
    m_accesses = m_content.server ? visibleAccesses(*m_content.server) : std::vector<SSHFileAccess>{};
    for (const SSHFileAccess &access : m_accesses)
        m_input.tiles.push_back(accessTileText(access));
    measureGrid(m_input, measurer());
    m_hoveredCard.reset();
    m_hoveredTile.reset();
    relayout();
    if (m_input.tilesOnly)
        updateGeometry();
}

void ConnectionGridView::setSelection(const std::set<Uuid> &selection)
{
    if (selection == m_selection)
        return;
    m_selection = selection;
    viewport()->update();
}

std::vector<Uuid> ConnectionGridView::shownIds() const
{
    std::vector<Uuid> ids;
    for (const ConnectionProfile &profile : m_content.items)
        ids.push_back(profile.id);
    return ids;
}

std::optional<SSHHostProfile> ConnectionGridView::serverOf(const ConnectionProfile &profile) const
{
    if (!profile.sshHostID)
        return std::nullopt;
    for (const SSHHostProfile &host : m_content.hosts)
        if (host.id == *profile.sshHostID)
            return host;
    return std::nullopt;
}

std::optional<monitor::HealthSample> ConnectionGridView::sampleOf(const ConnectionProfile &profile) const
{
    return m_content.health ? m_content.health(profile.id) : std::nullopt;
}

int ConnectionGridView::heightForWidth(int width) const
{
    if (!m_input.tilesOnly)
        return CardGridArea::heightForWidth(width);
    return int(std::ceil(layOutConnectionGrid(m_input, width, 0, m_lines).height));
}

QSize ConnectionGridView::sizeHint() const
{
    if (!m_input.tilesOnly)
        return CardGridArea::sizeHint();
    return QSize(CardGridArea::sizeHint().width(), heightForWidth(width()));
}

double ConnectionGridView::layOut(int width, int height)
{
    m_layout = layOutConnectionGrid(m_input, width, height, m_lines);
    return m_layout.height;
}

void ConnectionGridView::ensureCardVisible(std::size_t index)
{
    const QRectF card = m_layout.cardRects.at(index);
    QScrollBar *bar = verticalScrollBar();
    if (card.top() < bar->value())
        bar->setValue(int(card.top()) - 8);
    else if (card.bottom() > bar->value() + viewport()->height())
        bar->setValue(int(card.bottom()) - viewport()->height() + 8);
}

QRect ConnectionGridView::cardRect(std::size_t index) const
{
    return toViewport(m_layout.cardRects.at(index));
}

QRect ConnectionGridView::tileRect(std::size_t index) const
{
    return toViewport(m_layout.tileRects.at(index));
}

QRect ConnectionGridView::starRect(std::size_t index) const
{
    const QRect card = cardRect(index);
    return QRect(card.right() - 9 - 22, card.bottom() - 9 - 22, 22, 22);
}

void ConnectionGridView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    prepareContentPainter(painter);
    const QRectF visible(0, verticalScrollBar()->value(), viewport()->width(), viewport()->height());
    if (!m_layout.heading.isEmpty()) {
        QFont heading = cardNameFont();
        heading.setPointSizeF(heading.pointSizeF() * 1.08);
        painter.setFont(heading);
        painter.setPen(EditorColors::comment.current());
        painter.drawText(m_layout.heading, Qt::AlignLeft | Qt::AlignVCenter, tr("Database"));
    }
    if (!m_layout.notice.isEmpty()) {
        painter.setFont(cardDetailFont());
        painter.setPen(secondaryText.current());
        painter.drawText(m_layout.notice, Qt::AlignLeft | Qt::AlignVCenter, tr("Nessun database su questo server."));
    }
    for (std::size_t i = 0; i < m_layout.cardRects.size(); ++i)
        if (m_layout.cardRects[i].intersects(visible))
            paintCard(painter, i, m_layout.cardRects[i]);
    if (!m_layout.tilesTitle.isEmpty()) {
        QFont heading = cardNameFont();
        heading.setPointSizeF(heading.pointSizeF() * 1.08);
        painter.setFont(heading);
        painter.setPen(EditorColors::comment.current());
        painter.drawText(m_layout.tilesTitle, Qt::AlignLeft | Qt::AlignVCenter, tr("Accessi SFTP"));
    }
    for (std::size_t i = 0; i < m_layout.tileRects.size(); ++i)
        if (m_layout.tileRects[i].intersects(visible))
            paintTile(painter, i, m_layout.tileRects[i]);
}

void ConnectionGridView::paintCard(QPainter &painter, std::size_t index, const QRectF &rect)
{
    const CardInput &card = m_input.cards[index];
    const ConnectionProfile &profile = card.profile;
    const bool selected = m_selection.contains(profile.id);
    paintCardBackground(painter, rect, m_hoveredCard == index, selected);
    if (hasFocus() && currentCard() == index)
        paintCardFocus(painter, rect);
    const QRectF content = rect.adjusted(14, 14, -14, -14);
    paintConnectionBadge(painter, QRectF(content.topLeft(), QSizeF(40, 40)), profile, m_icons);
    const bool stacked = m_layout.cards.stacked;
    const bool tagBelow = stacked || m_layout.cards.tagBelow;
    QRectF column = stacked ? QRectF(content.left(), content.top() + 50, content.width(), content.height() - 50)
                            : QRectF(content.left() + 52, content.top(), content.width() - 52, content.height());
    const auto sample = sampleOf(profile);
    const double dot = sample ? 14 : 0;
    const QFontMetricsF tagMetrics(cardTagFont());
    const double tagWidth = cardTagWidth(environmentLabel(profile.environment, profile.isOnThisMac()).toUpper());
    double y = column.top();
    painter.setFont(cardNameFont());
    const QString name = shownName(profile.displayName(), 200);
    const double nameRoom = tagBelow ? column.width() - dot : column.width() - dot - tagWidth - 10;
    painter.setPen(EditorColors::foreground.current());
    painter.drawText(QRectF(column.left(), y, std::max(0.0, nameRoom), m_lines.name), Qt::AlignLeft | Qt::AlignVCenter,
                     elidedAtWord(name, painter.fontMetrics(), int(std::max(0.0, nameRoom))));
    if (sample)
        paintStatusDot(painter, QPointF(column.right() - 4, y + m_lines.name / 2), 8, healthStateColor(sample->state));
    if (tagBelow) {
        y += m_lines.name + 4;
        paintEnvironmentTag(painter, QRectF(column.left(), y, tagWidth, m_lines.tag), profile.environment, false,
                            profile.isOnThisMac());
        y += m_lines.tag;
    } else {
        paintEnvironmentTag(painter, QRectF(column.right() - dot - tagWidth, y + (m_lines.name - m_lines.tag) / 2, tagWidth, m_lines.tag),
                            profile.environment, false, profile.isOnThisMac());
        y += std::max(m_lines.name, m_lines.tag);
    }
    painter.setFont(cardDetailFont());
    const QColor secondary = secondaryText.current();
    y += 4;
    paintCardDetailLine(painter, QRectF(column.left(), y, column.width(), m_lines.detail),
                    isFileEngine(profile.engine) ? QStringLiteral("doc") : QStringLiteral("cylinder"),
                    connectionDetailText(profile), detailTextIsNamed(profile) ? secondary : cardTertiaryText());
    y += m_lines.detail + 4;
    const double lineRoom = column.width() - 20;
    if (card.inServer) {
        if (!isFileEngine(profile.engine)) {
            paintCardDetailLine(painter, QRectF(column.left(), y, lineRoom, m_lines.detail), QStringLiteral("person"),
                            cardUserText(profile), profile.username.empty() ? cardTertiaryText() : secondary);
            y += m_lines.detail + 4;
        }
        const auto engine = displayName(profile.engine);
        paintCardDetailLine(painter, QRectF(column.left(), y, lineRoom, m_lines.detail), QStringLiteral("gearshape"),
                        QString::fromUtf8(engine.data(), qsizetype(engine.size())), secondary);
    } else {
        const QString place = cardPlaceText(profile, card.server);
        double placeRoom = lineRoom;
        if (card.server) {
            const double sshWidth = tagMetrics.horizontalAdvance(QStringLiteral("SSH")) + 8;
            placeRoom = std::min(lineRoom - sshWidth - 6,
                                 19 + painter.fontMetrics().horizontalAdvance(place) + 2.0);
            const QRectF tag(column.left() + std::max(0.0, placeRoom) + 6, y + (m_lines.detail - 13) / 2, sshWidth, 13);
            painter.save();
            painter.setFont(cardTagFont());
            painter.setPen(QPen(secondary, 0.8));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(tag, 3, 3);
            painter.drawText(tag, Qt::AlignCenter, QStringLiteral("SSH"));
            painter.restore();
        }
        paintCardDetailLine(painter, QRectF(column.left(), y, std::max(0.0, placeRoom), m_lines.detail),
                        cardPlaceIcon(profile, card.server), place, secondary);
    }
    paintFavoriteStar(painter, QRectF(rect.right() - 9 - 22, rect.bottom() - 9 - 22, 22, 22), profile.isFavorite);
}

void ConnectionGridView::paintTile(QPainter &painter, std::size_t index, const QRectF &rect)
{
    const AccessTileText &text = m_input.tiles[index];
    const SSHFileAccess &access = m_accesses[index];
    paintCardBackground(painter, rect, m_hoveredTile == index, m_selection.contains(access.id));
    const bool stacked = m_layout.tilesStacked;
    QRectF textRect;
    if (stacked) {
        paintServerBadge(painter, QRectF(rect.left() + 12, rect.top() + 12, 40, 40), QStringLiteral("arrow.left.arrow.right.square"),
                         0.62, brandAccent.current());
        textRect = QRectF(rect.left() + 12, rect.top() + 62, rect.width() - 24, rect.height() - 74);
    } else {
        paintServerBadge(painter, QRectF(rect.left() + 12, rect.center().y() - 15, 30, 30),
                         QStringLiteral("arrow.left.arrow.right.square"), 0.62, brandAccent.current());
        const double height = text.detail.isEmpty() ? m_lines.name : m_lines.name + 1 + m_lines.detail;
        textRect = QRectF(rect.left() + 52, rect.center().y() - height / 2, rect.width() - 52 - 26, height);
    }
    painter.setFont(cardNameFont());
    painter.setPen(EditorColors::foreground.current());
    painter.drawText(QRectF(textRect.left(), textRect.top(), textRect.width(), m_lines.name), Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(text.title, Qt::ElideMiddle, int(textRect.width())));
    if (!text.detail.isEmpty()) {
        painter.setFont(cardDetailFont());
        painter.setPen(secondaryText.current());
        painter.drawText(QRectF(textRect.left(), textRect.top() + m_lines.name + 1, textRect.width(), m_lines.detail),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(text.detail, Qt::ElideMiddle, int(textRect.width())));
    }
}

void ConnectionGridView::mousePressEvent(QMouseEvent *event)
{
    m_pressedCard.reset();
    if (event->button() != Qt::LeftButton) {
        // A right press leaves the selection as it is: the menu acts on what it was pressed on.
        event->accept();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const QPointF point = toContent(event->position().toPoint());
    if (const auto card = m_layout.cardAt(point)) {
        const ConnectionProfile &profile = m_content.items[*card];
        if (starRect(*card).contains(event->position().toPoint())) {
            // The star flips this card's favourite alone, whatever is selected.
            emit favoriteToggled(profile.id, !profile.isFavorite);
            return;
        }
        m_pressedCard = card;
        m_pressPosition = event->position().toPoint();
        const auto gesture = event->modifiers() & Qt::ControlModifier ? SelectionGesture::toggleClick : SelectionGesture::click;
        emit selectionChanged(reduceSelection(m_selection, gesture, profile.id));
        return;
    }
    if (const auto tile = m_layout.tileAt(point)) {
        // A login is selected alone, whatever the modifiers.
        emit selectionChanged({m_accesses[*tile].id});
        return;
    }
    emit selectionChanged({});
}

void ConnectionGridView::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF point = toContent(event->position().toPoint());
    const auto card = m_layout.cardAt(point);
    const auto tile = card ? std::nullopt : m_layout.tileAt(point);
    if (card != m_hoveredCard || tile != m_hoveredTile) {
        m_hoveredCard = card;
        m_hoveredTile = tile;
        viewport()->update();
    }
    if (m_pressedCard && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - m_pressPosition).manhattanLength() >= QApplication::startDragDistance()) {
        // A dragged card carries its connection's id as text.
        auto *mime = new QMimeData;
        mime->setText(QString::fromStdString(m_content.items[*m_pressedCard].id.text()));
        auto *drag = new QDrag(this);
        drag->setMimeData(mime);
        m_pressedCard.reset();
        drag->exec(Qt::CopyAction);
    }
}

void ConnectionGridView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPointF point = toContent(event->position().toPoint());
    if (const auto card = m_layout.cardAt(point)) {
        if (starRect(*card).contains(event->position().toPoint()))
            return;
        // The card double-clicked alone, whatever else is selected.
        emit openRequested({m_content.items[*card].id});
        return;
    }
    if (const auto tile = m_layout.tileAt(point)) {
        emit selectionChanged({m_accesses[*tile].id});
        emit accessOpenRequested(m_accesses[*tile]);
    }
}

void ConnectionGridView::leaveEvent(QEvent *event)
{
    CardGridArea::leaveEvent(event);
    m_hoveredCard.reset();
    m_hoveredTile.reset();
    viewport()->update();
}

void ConnectionGridView::contextMenuEvent(QContextMenuEvent *event)
{
    const QPointF point = toContent(event->pos());
    if (const auto card = m_layout.cardAt(point)) {
        emit cardMenuRequested(menuTargets(shownIds(), m_selection, m_content.items[*card].id), event->globalPos());
        return;
    }
    if (const auto tile = m_layout.tileAt(point)) {
        emit tileMenuRequested(m_accesses[*tile], event->globalPos());
        return;
    }
    emit emptyMenuRequested(event->globalPos());
}

std::optional<std::size_t> ConnectionGridView::currentCard() const
{
    const std::vector<Uuid> selected = inShownOrder(shownIds(), m_selection);
    if (selected.empty())
        return std::nullopt;
    for (std::size_t i = 0; i < m_content.items.size(); ++i)
        if (m_content.items[i].id == selected.back())
            return i;
    return std::nullopt;
}

std::optional<std::size_t> ConnectionGridView::cardTowards(std::size_t from, int key) const
{
    const auto &rects = m_layout.cardRects;
    if (key == Qt::Key_Left)
        return from > 0 ? std::optional(from - 1) : std::nullopt;
    if (key == Qt::Key_Right)
        return from + 1 < rects.size() ? std::optional(from + 1) : std::nullopt;
    // Up and down: the nearest card of the row above or below, by the column it stands in.
    const QRectF origin = rects.at(from);
    std::optional<std::size_t> best;
    double bestRow = 0, bestColumn = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const double row = rects[i].center().y() - origin.center().y();
        if ((key == Qt::Key_Up && row >= -1) || (key == Qt::Key_Down && row <= 1))
            continue;
        const double column = std::abs(rects[i].center().x() - origin.center().x());
        if (!best || std::abs(row) < bestRow - 1 || (std::abs(std::abs(row) - bestRow) <= 1 && column < bestColumn)) {
            best = i;
            bestRow = std::abs(row);
            bestColumn = column;
        }
    }
    return best;
}

void ConnectionGridView::keyPressEvent(QKeyEvent *event)
{
    const std::vector<Uuid> selected = inShownOrder(shownIds(), m_selection);
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (m_layout.cardRects.empty()) {
            CardGridArea::keyPressEvent(event);
            return;
        }
        const auto current = currentCard();
        const auto next = current ? cardTowards(*current, event->key()) : std::optional<std::size_t>(0);
        if (!next)
            return;
        m_selection = {m_content.items[*next].id};
        ensureCardVisible(*next);
        viewport()->update();
        emit selectionChanged(m_selection);
        return;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (selected.empty()) {
            event->ignore();
            return;
        }
        emit openRequested(selected);
        return;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        if (!selected.empty())
            emit deleteRequested(selected);
        return;
    default: CardGridArea::keyPressEvent(event);
    }
}

QString ConnectionGridView::tooltipAt(const QPoint &viewportPoint) const
{
    const QPointF point = toContent(viewportPoint);
    if (const auto card = m_layout.cardAt(point)) {
        const CardInput &input = m_input.cards[*card];
        if (starRect(*card).contains(viewportPoint))
            return input.profile.isFavorite ? tr("Rimuovi dai preferiti") : tr("Aggiungi ai preferiti");
        QString text = shownName(input.profile.displayName(), 400);
        if (const auto sample = sampleOf(input.profile)) {
            text += QStringLiteral("\n") + qText(monitor::healthStateTitle(sample->state));
            if (sample->latencyMilliseconds)
                text += QStringLiteral(" · ") + latencyText(*sample->latencyMilliseconds);
        }
        if (input.server)
            text += QStringLiteral("\n") + tr("Tunnel SSH via ") + qText(input.server->displayName());
        else if (!input.inServer)
            text += QStringLiteral("\n") + cardPlaceText(input.profile, input.server);
        return text;
    }
    if (const auto tile = m_layout.tileAt(point))
        return m_input.tiles[*tile].tooltip;
    return {};
}

} // namespace pelmar::app
