// The strip along the bottom of a table tab: the mode picker; in the data mode the row-editing
// buttons, the selection count, the staged-changes pill, the filter toggle, the columns menu,
// the row count with its exact count, paging and the page size; in the definition mode copy and
// open in a query; and a busy indicator. Of its three width variants it shows the widest that
// fits: the second drops labels, the selection count and the page size, the third also the
// columns menu, the exact count and the review shortcut text. A tab narrower than the third folds
// further, so that no control is cut at the edge: the mode picker becomes a pop-up of the current
// mode, then whole controls, the least needed first, move into the menu of a trailing "…" button.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace pelmar::app {

class TableBrowserModel;

class TableBrowserToolbar : public QWidget {
    Q_OBJECT
public:
    TableBrowserToolbar(TableBrowserModel &model, QWidget *parent = nullptr);
    void refresh();
    int variant() const { return m_variant; }
    // What a tab narrower than the narrowest variant folds. In the data mode they fold in this
    // order, up to the pending count; the definition mode folds the pop-up, its buttons, the modes.
    enum class Fold { modePopup, paging, rowCount, filters, rowEditing, modes, pendingCount, definition };
    // Whether the strip folds `fold` at its present width.
    bool folds(Fold fold) const;
    // The review button's action (the tab raises its review request).
    void setReview(std::function<void()> review) { m_review = std::move(review); }
    // The undo-the-last-change button's action (the window opens its change log).
    void setOpenChangeLog(std::function<void()> open) { m_openChangeLog = std::move(open); refresh(); }

    // The entries of the columns and page-size menus, as the strip's buttons show them.
    void fillColumnsMenu(QMenu &menu);
    void fillPageSizeMenu(QMenu &menu);
    // The entries of the "…" menu: the folded controls, in the strip's order.
    void fillMoreMenu(QMenu &menu);

    static QString pendingText(int count);
    static QString selectionText(int count);
    static QString hiddenColumnsHelp(int hidden);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The colours of the appearance in use, on the parts that do not take them from the palette.
    void applyColours();
    void applyVariant(int variant, int folded);
    // Picks the variant and folds for the strip's width; nothing when what they depend on is as
    // at the last pick (the model changes many times while a tab opens).
    void chooseVariant();
    int neededWidth() const;
    // The folds that apply in the present mode, in their order.
    std::vector<Fold> foldOrder() const;
    void addModeEntries(QMenu &menu);
    // Shows at `button` a menu of the entries `fill` gives.
    void popUp(QToolButton *button, const char *name, void (TableBrowserToolbar::*fill)(QMenu &));

    // What the pick of a variant depends on: the strip's size, the model's state it reads and
    // what refresh() set on the items (their texts and whether they are shown).
    struct LayoutInputs {
        QSize size;
        int mode = 0;
        std::size_t selected = 0;
        bool estimate = false;
        bool counting = false;
        bool definition = false;
        bool tinted = false;
        std::vector<bool> shown;
        QStringList texts;
        bool operator==(const LayoutInputs &) const = default;
    };
    LayoutInputs layoutInputs() const;

    TableBrowserModel &m_model;
    std::optional<LayoutInputs> m_laidOutFor;
    std::function<void()> m_review;
    std::function<void()> m_openChangeLog;
    int m_variant = 0;
    // How many of the mode's folds apply.
    int m_folded = 0;
    bool m_choosing = false;
    bool m_applyingColours = false;
    bool m_darkColours = true; // the appearance the colours were chosen for
    QWidget *m_panel = nullptr;
    QHBoxLayout *m_row = nullptr;
    QButtonGroup *m_modes = nullptr;
    QWidget *m_modePicker = nullptr;
    QToolButton *m_modeButtons[3] = {};
    QToolButton *m_modePopup = nullptr;
    QToolButton *m_more = nullptr;
    QWidget *m_rowEditing = nullptr;
    QWidget *m_paging = nullptr;
    QWidget *m_dataLeft = nullptr;
    QWidget *m_dataRight = nullptr;
    QWidget *m_definitionButtons = nullptr;
    QToolButton *m_addRow = nullptr;
    QToolButton *m_deleteRows = nullptr;
    QToolButton *m_undoLast = nullptr;
    QLabel *m_lock = nullptr;
    QLabel *m_selection = nullptr;
    QWidget *m_pill = nullptr;
    QLabel *m_pillCount = nullptr;
    QPushButton *m_discard = nullptr;
    QPushButton *m_reviewButton = nullptr;
    QProgressBar *m_busy = nullptr;
    QToolButton *m_filters = nullptr;
    QToolButton *m_columns = nullptr;
    QLabel *m_rowCount = nullptr;
    QToolButton *m_count = nullptr;
    QToolButton *m_previous = nullptr;
    QToolButton *m_next = nullptr;
    QToolButton *m_pageSize = nullptr;
    QPushButton *m_copyDefinition = nullptr;
    QPushButton *m_openDefinition = nullptr;
};

} // namespace pelmar::app
