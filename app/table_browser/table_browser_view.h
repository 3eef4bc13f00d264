// The screen of one table tab: the filter bar (data mode, while shown), the content of the mode
// (the grid with its empty-state notice and error banner, the structure, the definition) and the
// strip along the bottom. It keeps no state of its own: every control reads or writes the model.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/grid/grid_menu.h"

class QFrame;
class QGridLayout;
class QStackedWidget;
class QVBoxLayout;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class DataGridView;
class DefinitionView;
class ErrorBanner;
class FilterBar;
class ReviewChangesSheet;
class StagedChanges;
class StructureView;
class TableBrowserModel;
class TableBrowserToolbar;
class UnavailableNotice;

class TableBrowserView : public QWidget {
    Q_OBJECT
public:
    // Presents the review of the staged changes over `parent`; none: the review sheet.
    using ReviewHook = std::function<void(StagedChanges &changes, QWidget *parent)>;

    TableBrowserView(TableBrowserModel &model, SettingsStore *settings = nullptr, ReviewHook review = {},
                     QWidget *parent = nullptr);
    ~TableBrowserView() override;
    void refresh();

    DataGridView *grid() const { return m_grid; }
    TableBrowserToolbar *toolbar() const { return m_toolbar; }
    // Made on first use (hidden unless the tab's state shows them).
    FilterBar *filterBar();
    StructureView *structureView();
    DefinitionView *definitionView();
    ErrorBanner *errorBanner();
    UnavailableNotice *emptyNotice();
    // The review sheet while it is shown.
    ReviewChangesSheet *reviewSheet() const;

    // "Nessuna riga corrisponde ai filtri", "Tabella vuota", or nothing when no notice shows.
    static QString emptyTitle(const TableBrowserModel &model);

private:
    // The grid's row actions for the model's current state.
    DataGridActions rowActions();
    void presentReview();
    // Shows or hides a part made on first use as the model's state asks, with its texts.
    void placeFilterBar();
    void placeNotice();
    void placeBanner();

    TableBrowserModel &m_model;
    SettingsStore *m_settings = nullptr;
    ReviewHook m_reviewHook;
    QVBoxLayout *m_column = nullptr;
    QGridLayout *m_layers = nullptr; // the data page: the grid, the notice and the banner over it
    FilterBar *m_filterBar = nullptr;
    QFrame *m_filterDivider = nullptr;
    QStackedWidget *m_content = nullptr;
    QWidget *m_dataPage = nullptr;
    DataGridView *m_grid = nullptr;
    UnavailableNotice *m_notice = nullptr;
    ErrorBanner *m_banner = nullptr;
    StructureView *m_structure = nullptr;
    DefinitionView *m_definition = nullptr;
    TableBrowserToolbar *m_toolbar = nullptr;
    bool m_syncingSelection = false;
    QPointer<ReviewChangesSheet> m_review;
    int m_fontObserver = -1;
};

} // namespace pelmar::app
