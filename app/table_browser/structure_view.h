// The structure mode of a table tab: columns, indexes and foreign keys as the server reports
// them, all text selectable; a placeholder while nothing is loaded or the load failed. A table of a
// writable connection with structure editing shows the section buttons that open the structure
// editor on the section's page.
#pragma once

#include <QWidget>
#include <cstddef>

class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace pelmar::app {

class TableBrowserModel;
class UnavailableNotice;

class StructureView : public QWidget {
    Q_OBJECT
public:
    explicit StructureView(TableBrowserModel &model, QWidget *parent = nullptr);
    // Rebuilds from the model's structure, else its error, else shows progress.
    void refresh();
    // A table (not a view or routine) of a writable connection whose engine has the editor.
    bool canEditStructure() const;

private:
    void rebuild();

    TableBrowserModel &m_model;
    QStackedLayout *m_stack = nullptr;
    QScrollArea *m_scroll = nullptr;
    UnavailableNotice *m_notice = nullptr;
    QWidget *m_progress = nullptr;
    std::size_t m_shownStructure = 0; // fingerprint of the structure on screen; 0 for none
};

} // namespace pelmar::app
