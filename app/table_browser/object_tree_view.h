// ObjectTreeView: the sidebar of an SQL window over ObjectTreeModel: the note about a server of
// another engine than the connection says (with its fix), the catalogue error row, the pinned
// objects, one foldable section per kind and the server pages in a tree whose icons take the brand
// accent, the empty state over it, the filter bar at its bottom, the context menu built from the
// model's entries and the confirmation of the destructive statements.
#pragma once

#include <QIcon>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "app/table_browser/object_tree_model.h"

class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QProgressBar;
class QStandardItemModel;
class QToolButton;
class QTreeView;
class QModelIndex;

namespace pelmar::app {

class ObjectTreeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumWidth = 200;
    static constexpr int idealWidth = 250;
    static constexpr int maximumWidth = 380;

    // Item data of a row: the node id, or the kind raw value of a section header.
    static constexpr int nodeRole = Qt::UserRole + 1;
    static constexpr int sectionRole = Qt::UserRole + 2;
    static constexpr int countRole = Qt::UserRole + 3;
    static constexpr int pinRole = Qt::UserRole + 4;

    explicit ObjectTreeView(ObjectTreeModel &model, QWidget *parent = nullptr);
    ~ObjectTreeView() override;

    QTreeView *tree() const { return m_tree; }
    QStandardItemModel *items() const { return m_items; }
    // The menu of the object under a node id; none for pages, sections and empty space.
    QMenu *buildMenu(const std::string &nodeID, QWidget *parent);
    QMessageBox *confirmationBox() const { return m_box; }
    // The first row's note while the server is another engine than the saved connection says.
    QWidget *engineNote() const { return m_engineNote; }

    // An icon of the tree's set in the accent colour (white on a selected row).
    static QIcon icon(const QString &symbol);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    // The empty state and the progress indicator over the list's centre.
    void placeOverlays();
    QWidget *makeEngineNote();
    // The note's row as high as the note needs at the list's width.
    void fitEngineNote();
    void showConfirmation();
    void askName(const DBObject &object, ObjectAction action);

    ObjectTreeModel &m_model;
    QTreeView *m_tree = nullptr;
    QStandardItemModel *m_items = nullptr;
    QWidget *m_empty = nullptr;
    QProgressBar *m_busy = nullptr;
    QLineEdit *m_filter = nullptr;
    QToolButton *m_clear = nullptr;
    QMessageBox *m_box = nullptr;
    QPointer<QWidget> m_engineNote;
    QPersistentModelIndex m_engineNoteRow;
    bool m_rebuilding = false;
};

} // namespace pelmar::app
