// The servers section's cards and table rows.
#include "app/library/server_grid_view.h"

#include <QContextMenuEvent>
#include <QLocale>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/library/connection_grid_layout.h"
#include "app/library/library_symbols.h"
#include "app/kit/badges.h"
#include "app/kit/theme.h"
#include "app/kit/formatting.h"

namespace pelmar::app {

namespace {

constexpr ColorPair serverTint{0xFF82B3, 0xA3144D};

double tagWidth(ConnectionEnvironment environment)
{
    return cardTagWidth(environmentLabel(environment, false).toUpper());
}

} // namespace

ServerGridView::ServerGridView(QWidget *parent) : CardGridArea(QStringLiteral("library.serverGrid"), parent)
{
    m_lineName = QFontMetricsF(cardNameFont()).height();
    m_lineDetail = QFontMetricsF(cardDetailFont()).height();
}

void ServerGridView::setItems(std::vector<ServerItem> items, ServerStatusLookup status, QString localHostName)
{
    m_items = std::move(items);
    m_status = std::move(status);
    m_localHostName = std::move(localHostName);
    const QFontMetricsF metrics[] = {QFontMetricsF(cardNameFont()), QFontMetricsF(cardDetailFont()),
                                     QFontMetricsF(cardTagFont())};
    const TextMeasurer measure = [&](const QString &text, CardFont font) { return metrics[int(font)].horizontalAdvance(text); };
    m_required.clear();
    for (const ServerItem &item : m_items)
        m_required.push_back(serverCardRequiredWidth(item, measure));
    m_hovered.reset();
    relayout();
}

void ServerGridView::setSelection(const std::set<Uuid> &selection)
{
    m_selection = selection;
    viewport()->update();
}

double ServerGridView::layOut(int viewportWidth, int viewportHeight)
{
    const double width = gridCardWidth(viewportWidth);
    m_stacked = std::any_of(m_required.begin(), m_required.end(), [&](int required) { return serverCardOverflows(width, required); });
    const double text = m_lineName + 4 + m_lineDetail + 4 + std::max(m_lineDetail, 16.0);
    const double height = m_stacked ? 24 + 40 + 10 + text : std::max(74.0, 24 + std::max(40.0, text));
    const double bottom = layOutTiles(std::vector<double>(m_items.size(), height), 3, width, 14, QPointF(18, 18), m_rects);
    m_height = std::max<double>(viewportHeight, m_items.empty() ? 0 : bottom + 18);
    return m_height;
}

QRect ServerGridView::cardRect(std::size_t index) const
{
    return toViewport(m_rects.at(index));
}

std::optional<std::size_t> ServerGridView::cardAt(const QPoint &viewportPoint) const
{
    const QPointF point = toContent(viewportPoint);
    for (std::size_t i = 0; i < m_rects.size(); ++i)
        if (m_rects[i].contains(point))
            return i;
    return std::nullopt;
}

void ServerGridView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    prepareContentPainter(painter);
    for (std::size_t i = 0; i < m_rects.size(); ++i)
        paintCard(painter, i, m_rects[i]);
}

void ServerGridView::paintCard(QPainter &painter, std::size_t index, const QRectF &rect)
{
    const ServerItem &item = m_items[index];
    const Uuid id = serverItemID(item);
    paintCardBackground(painter, rect, m_hovered == index, m_selection.contains(id));
    const QRectF content = rect.adjusted(12, 12, -12, -12);
    paintServerBadge(painter, QRectF(content.topLeft(), QSizeF(40, 40)), serverItemSymbol(item), 0.42, serverTint.current());
    const ServerStatus status = m_status ? m_status(id) : ServerStatus{};
    const double tag = item.host ? tagWidth(item.host->environment) : 0;
    QRectF column = m_stacked ? QRectF(content.left(), content.top() + 50, content.width(), content.height() - 50)
                              : QRectF(content.left() + 52, content.top(), content.width() - 52, content.height());
    if (m_stacked) {
        // The tag and the dot at the end of the badge row.
        double x = content.right();
        if (status.shown) {
            paintStatusDot(painter, QPointF(x - 4, content.top() + 8), 8, statusToneColor(status.tone));
            x -= 14;
        }
        if (item.host)
            paintEnvironmentTag(painter, QRectF(x - tag, content.top(), tag, 16), item.host->environment, false, false);
    }
    double y = column.top();
    painter.setFont(cardNameFont());
    painter.setPen(EditorColors::foreground.current());
    const double dotRoom = !m_stacked && status.shown ? 14 : 0;
    painter.drawText(QRectF(column.left(), y, column.width() - dotRoom, m_lineName), Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(serverItemTitle(item), Qt::ElideMiddle, int(column.width() - dotRoom)));
    if (!m_stacked && status.shown)
        paintStatusDot(painter, QPointF(column.right() - 4, y + m_lineName / 2), 8, statusToneColor(status.tone));
    y += m_lineName + 4;
    painter.setFont(cardDetailFont());
    paintCardDetailLine(painter, QRectF(column.left(), y, column.width(), m_lineDetail),
                        item.host ? QStringLiteral("network") : QStringLiteral("laptopcomputer"),
                        serverItemAddress(item, m_localHostName), secondaryText.current());
    y += m_lineDetail + 4;
    const double lineRoom = !m_stacked && item.host ? column.width() - tag - 6 : column.width();
    paintCardDetailLine(painter, QRectF(column.left(), y, lineRoom, m_lineDetail), QStringLiteral("cylinder"),
                        databaseCountText(item.connectionCount),
                        item.connectionCount ? secondaryText.current() : cardTertiaryText());
    if (!m_stacked && item.host)
        paintEnvironmentTag(painter, QRectF(column.right() - tag, y + (m_lineDetail - 16) / 2, tag, 16), item.host->environment, false, false);
}

void ServerGridView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    setFocus(Qt::MouseFocusReason);
    // One entry at a time, whatever the modifiers; anywhere else clears.
    const auto card = cardAt(event->position().toPoint());
    emit selectionChanged(card ? std::set<Uuid>{serverItemID(m_items[*card])} : std::set<Uuid>{});
}

void ServerGridView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (const auto card = cardAt(event->position().toPoint()))
        emit openRequested(serverItemID(m_items[*card]));
}

void ServerGridView::mouseMoveEvent(QMouseEvent *event)
{
    const auto card = cardAt(event->position().toPoint());
    if (card != m_hovered) {
        m_hovered = card;
        viewport()->update();
    }
}

void ServerGridView::contextMenuEvent(QContextMenuEvent *event)
{
    // The card's own menu, the selection neither read nor changed; the empty area's otherwise.
    const auto card = cardAt(event->pos());
    emit menuRequested(card ? std::optional<Uuid>(serverItemID(m_items[*card])) : std::nullopt, event->globalPos());
}

void ServerGridView::keyPressEvent(QKeyEvent *event)
{
    const auto first = firstSelectedServer(m_items, m_selection);
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!first) {
            event->ignore();
            return;
        }
        emit openRequested(serverItemID(*first));
        return;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        if (first && first->host)
            emit deleteRequested(*first->host);
        return;
    default: CardGridArea::keyPressEvent(event);
    }
}

QString ServerGridView::tooltipAt(const QPoint &viewportPoint) const
{
    const auto card = cardAt(viewportPoint);
    if (!card)
        return {};
    const ServerItem &item = m_items[*card];
    QString text = serverItemTitle(item);
    const ServerStatus status = m_status ? m_status(serverItemID(item)) : ServerStatus{};
    if (status.shown || !status.error.isEmpty())
        text += QStringLiteral("\n") + status.tooltip;
    return text;
}

ServerTableModel::ServerTableModel(QObject *parent) : QAbstractTableModel(parent) {}

void ServerTableModel::setItems(std::vector<ServerItem> items, ServerStatusLookup status, QString localHostName)
{
    beginResetModel();
    m_items = std::move(items);
    m_status = std::move(status);
    m_localHostName = std::move(localHostName);
    endResetModel();
}

void ServerTableModel::statusChanged()
{
    if (!m_items.empty())
        emit dataChanged(index(0, 4), index(rowCount() - 1, 4));
}

int ServerTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_items.size());
}

int ServerTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 5;
}

QVariant ServerTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char *titles[] = {"Nome", "Indirizzo", "Ambiente", "Database", "Stato"};
    return section >= 0 && section < 5 ? tr(titles[section]) : QVariant();
}

QVariant ServerTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const ServerItem &item = m_items[std::size_t(index.row())];
    const Uuid id = serverItemID(item);
    switch (role) {
    case IdRole: return QString::fromStdString(id.text());
    case SymbolRole: return serverItemSymbol(item);
    case IsServerRole: return item.host.has_value();
    case EnvironmentRole: return item.host ? int(item.host->environment) : QVariant();
    case StatusToneRole: return index.column() == 4 && m_status ? int(m_status(id).tone) : QVariant();
    case Qt::ToolTipRole:
        if (index.column() == 4 && m_status)
            return m_status(id).tooltip;
        return {};
    case Qt::DisplayRole:
        switch (index.column()) {
        case 0: return serverItemTitle(item);
        case 1: return serverItemAddress(item, m_localHostName);
        case 2: return item.host ? environmentLabel(item.host->environment, false) : QString();
        case 3: return countText(item.connectionCount);
        case 4: return m_status ? m_status(id).text : QString();
        }
        return {};
    default: return {};
    }
}

} // namespace pelmar::app
