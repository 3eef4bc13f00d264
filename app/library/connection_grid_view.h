// ConnectionGridView: the connections of a section painted as cards in three columns, with the
// server's heading, empty notice and SFTP tiles in a server's section. It keeps the section's
// items, the selection it is shown and the hovered card; every rule (layout, selection, menu
// targets) comes from the models beside it, and every action leaves as a signal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/library/card_grid_area.h"
#include "app/library/connection_grid_layout.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "monitor/engine/health.h"

namespace pelmar::app {

class ConnectionIcons;

struct ConnectionGridContent {
    std::vector<ConnectionProfile> items;       // in the order shown
    std::vector<SSHHostProfile> hosts;          // the library's servers
    std::optional<SSHHostProfile> server;       // the section's server
    std::function<std::optional<monitor::HealthSample>(const Uuid &)> health;
    bool tilesOnly = false; // the server's SFTP tiles alone: no cards, heading or notice
};

class ConnectionGridView : public CardGridArea {
    Q_OBJECT
public:
    explicit ConnectionGridView(QWidget *parent = nullptr);

    void setContent(ConnectionGridContent content);
    void setSelection(const std::set<Uuid> &selection);
    const std::set<Uuid> &selection() const { return m_selection; }
    void setIcons(ConnectionIcons *icons) { m_icons = icons; }

    const ConnectionGridLayout &currentLayout() const { return m_layout; }
    std::vector<Uuid> shownIds() const;
    // In viewport coordinates (scroll included), for tests and menus.
    QRect cardRect(std::size_t index) const;
    QRect tileRect(std::size_t index) const;
    QRect starRect(std::size_t index) const;

    // The measurer of the card fonts in use.
    TextMeasurer measurer() const;

    // Showing tiles alone, the view is as tall as they are at its width.
    bool hasHeightForWidth() const override { return m_input.tilesOnly; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

signals:
    void selectionChanged(const std::set<pelmar::Uuid> &selection);
    void openRequested(const std::vector<pelmar::Uuid> &ids);
    void deleteRequested(const std::vector<pelmar::Uuid> &ids);
    void favoriteToggled(const pelmar::Uuid &id, bool favorite);
    void cardMenuRequested(const std::vector<pelmar::Uuid> &ids, const QPoint &globalPosition);
    void tileMenuRequested(const pelmar::SSHFileAccess &access, const QPoint &globalPosition);
    void emptyMenuRequested(const QPoint &globalPosition);
    void accessOpenRequested(const pelmar::SSHFileAccess &access);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    double layOut(int width, int height) override;
    QString tooltipAt(const QPoint &viewportPoint) const override;

private:
    void paintCard(QPainter &painter, std::size_t index, const QRectF &rect);
    void paintTile(QPainter &painter, std::size_t index, const QRectF &rect);
    std::optional<SSHHostProfile> serverOf(const ConnectionProfile &profile) const;
    // The card the keyboard stands on: the last selected in the shown order.
    std::optional<std::size_t> currentCard() const;
    // The card an arrow key leads to from `from`, none at an edge.
    std::optional<std::size_t> cardTowards(std::size_t from, int key) const;
    void ensureCardVisible(std::size_t index);
    std::optional<monitor::HealthSample> sampleOf(const ConnectionProfile &profile) const;

    ConnectionGridContent m_content;
    ConnectionGridInput m_input;
    // Text widths already measured in the card fonts: the library sets the grid's content again
    // on every change of its model (the first window does so more than once), and most of the
    // cards' texts are the same as before.
    struct MeasuredWidths;
    mutable std::shared_ptr<MeasuredWidths> m_measured;
    std::vector<SSHFileAccess> m_accesses;
    ConnectionGridLayout m_layout;
    GridLineHeights m_lines;
    std::set<Uuid> m_selection;
    std::optional<std::size_t> m_hoveredCard;
    std::optional<std::size_t> m_hoveredTile;
    std::optional<std::size_t> m_pressedCard;
    QPoint m_pressPosition;
    ConnectionIcons *m_icons = nullptr;
};

} // namespace pelmar::app
