// ServerGridView and ServerTableModel: the servers section as cards in three columns (this
// computer first) or as a five-column table. Both show entries and their status; the grid takes
// single clicks, double clicks, Return, Delete and right clicks and hands them on as signals.
#pragma once

#include <QAbstractTableModel>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/library/card_grid_area.h"
#include "app/library/server_collection.h"

namespace pelmar::app {

using ServerStatusLookup = std::function<ServerStatus(const Uuid &)>;

class ServerGridView : public CardGridArea {
    Q_OBJECT
public:
    explicit ServerGridView(QWidget *parent = nullptr);

    void setItems(std::vector<ServerItem> items, ServerStatusLookup status, QString localHostName);
    void setSelection(const std::set<Uuid> &selection);
    const std::set<Uuid> &selection() const { return m_selection; }
    bool stacked() const { return m_stacked; }
    QRect cardRect(std::size_t index) const;
    const std::vector<ServerItem> &items() const { return m_items; }

signals:
    void selectionChanged(const std::set<pelmar::Uuid> &selection);
    void openRequested(const pelmar::Uuid &id);
    void deleteRequested(const pelmar::SSHHostProfile &server);
    void menuRequested(const std::optional<pelmar::Uuid> &id, const QPoint &globalPosition);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    double layOut(int width, int height) override;
    QString tooltipAt(const QPoint &viewportPoint) const override;

private:
    std::optional<std::size_t> cardAt(const QPoint &viewportPoint) const;
    void paintCard(QPainter &painter, std::size_t index, const QRectF &rect);

    std::vector<ServerItem> m_items;
    std::vector<int> m_required;
    ServerStatusLookup m_status;
    QString m_localHostName;
    std::set<Uuid> m_selection;
    std::vector<QRectF> m_rects;
    bool m_stacked = false;
    double m_height = 0;
    double m_lineName = 17, m_lineDetail = 15;
    std::optional<std::size_t> m_hovered;
};

class ServerTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, StatusToneRole, SymbolRole, EnvironmentRole, IsServerRole };

    explicit ServerTableModel(QObject *parent = nullptr);
    void setItems(std::vector<ServerItem> items, ServerStatusLookup status, QString localHostName);
    // Redraws the status column.
    void statusChanged();
    const std::vector<ServerItem> &items() const { return m_items; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<ServerItem> m_items;
    ServerStatusLookup m_status;
    QString m_localHostName;
};

} // namespace pelmar::app
