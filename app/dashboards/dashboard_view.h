// DashboardView: the "Live Dashboard" tab: the panels as cards in a square-ish grid (or one card
// enlarged to the whole tab, or the empty state), the bar with the panel count, "Aggiorna tutto"
// and "Aggiungi pannello", and the panel editor as a sheet while the model edits a panel. It
// starts and stops nothing: the loops belong to the model.
#pragma once

#include <QFrame>
#include <QWidget>
#include <map>

#include "app/dashboards/dashboard_model.h"

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QGridLayout;

namespace pelmar::app {

class ErrorBanner;
class PanelEditorSheet;

// The grid's shape for `count` panels: columns, rows, and the height of a row.
struct PanelGridShape {
    int columns = 1;
    int rows = 1;
    double cellHeight = 220;
    bool scrolls = false;
};
PanelGridShape panelGridShape(int count, double height, double spacing = 14, double padding = 16);

class DashboardPanelCard : public QFrame {
    Q_OBJECT
public:
    DashboardPanelCard(DashboardModel &model, DashboardPanel panel, bool enlarged, std::optional<double> cellHeight,
                       QWidget *parent = nullptr);
    const DashboardPanel &panel() const { return m_panel; }
    QMenu *menu() const { return m_menu; }
    QToolButton *enlargeButton() const { return m_enlarge; }
    QWidget *body() const { return m_body; }
    void showState();
    void toggleEnlarged();

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void fillMenu();

    DashboardModel &m_model;
    DashboardPanel m_panel;
    bool m_enlarged;
    std::optional<double> m_cellHeight;
    QLabel *m_title = nullptr;
    QProgressBar *m_busy = nullptr;
    QLabel *m_time = nullptr;
    QToolButton *m_enlarge = nullptr;
    QToolButton *m_menuButton = nullptr;
    QMenu *m_menu = nullptr;
    QVBoxLayout *m_bodyLayout = nullptr;
    QWidget *m_body = nullptr;
    // What the body shows now.
    std::shared_ptr<const QueryResult> m_shownResult;
    std::optional<QString> m_shownError;
};

class DashboardView : public QWidget {
    Q_OBJECT
public:
    // `keep` holds the model for as long as the view lives (the tab's own share of it).
    explicit DashboardView(DashboardModel &model, QWidget *parent = nullptr,
                           std::shared_ptr<DashboardModel> keep = nullptr);
    ~DashboardView() override;

    DashboardModel &model() const { return m_model; }
    QPushButton *refreshAllButton() const { return m_refreshAll; }
    QPushButton *addButton() const { return m_add; }
    QLabel *countLabel() const { return m_count; }
    QWidget *emptyState() const { return m_empty; }
    // The model's notice (a file moved aside), on top of the tab until it is closed.
    ErrorBanner *notice() const { return m_notice; }
    // The cards on screen, in order (one while a card is enlarged).
    std::vector<DashboardPanelCard *> cards() const;
    PanelEditorSheet *editor() const { return m_editor; }
    const PanelGridShape &gridShape() const { return m_shape; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void layoutGrid();
    void syncEditor();
    void syncNotice();

    std::shared_ptr<DashboardModel> m_keep;
    DashboardModel &m_model;
    ErrorBanner *m_notice = nullptr;
    QStackedWidget *m_content = nullptr;
    QWidget *m_empty = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_gridHost = nullptr;
    QGridLayout *m_grid = nullptr;
    QWidget *m_enlargedHost = nullptr;
    QVBoxLayout *m_enlargedLayout = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_refreshAll = nullptr;
    QPushButton *m_add = nullptr;
    std::vector<DashboardPanelCard *> m_cards;
    PanelGridShape m_shape;
    PanelEditorSheet *m_editor = nullptr;
};

} // namespace pelmar::app
