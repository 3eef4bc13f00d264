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
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/table_browser/object_tree_model.h"

class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QStandardItem;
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

    // An icon of the tree's set in the accent colour (white on a selected row), drawn once per
    // symbol and accent.
    QIcon icon(const QString &symbol);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // What the list shows apart from the selection: it is redrawn only when this changes.
    struct Shape {
        std::uint64_t objectsRevision = 0;
        std::vector<std::string> pinned;
        QString filter;
        std::vector<bool> expanded; // by kind
        std::vector<AdminKind> adminKinds;
        std::optional<QString> catalogError;
        bool engineNote = false;
        bool operator==(const Shape &) const = default;
    };
    // One foldable section as the list shows it.
    struct Section {
        QString key; // "pinned", "admin" or the kind's raw value
        QString title;
        std::optional<int> count;
        bool expanded = true;
        std::vector<std::string> nodeSignatures; // id and tip of every row, in order
    };
    Shape currentShape() const;
    std::vector<Section> wantedSections() const;
    void rebuild();
    // Brings the rows up to date section by section; the rows of an unchanged section stay.
    void updateRows();
    void selectModelSelection();
    QStandardItem *objectItem(const DBObject &object, const std::string &id, bool pinned);
    // The colours of the appearance in use, on the parts that do not take them from the palette.
    void applyColours();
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
    // Under the progress indicator while the catalogue loads: ends the load at once.
    QPushButton *m_stopLoading = nullptr;
    // A catalogue read while the rows are shown (a reload, a new read of the lists): in the bar.
    QProgressBar *m_reading = nullptr;
    QPushButton *m_stopReading = nullptr;
    QLineEdit *m_filter = nullptr;
    QToolButton *m_clear = nullptr;
    QMessageBox *m_box = nullptr;
    QWidget *m_filterBar = nullptr;
    QLabel *m_funnel = nullptr;
    QLabel *m_tray = nullptr;
    QLabel *m_emptyText = nullptr;
    QFrame *m_divider = nullptr;
    bool m_applyingColours = false;
    bool m_darkColours = true; // the appearance the colours were chosen for
    QPointer<QWidget> m_engineNote;
    QPersistentModelIndex m_engineNoteRow;
    bool m_rebuilding = false;
    std::optional<Shape> m_shape;
    std::vector<Section> m_sections; // as shown, after the note and error rows
    int m_firstSectionRow = 0;
    QString m_leading;                                  // the note and error rows before the sections, as shown
    std::map<std::string, QStandardItem *> m_nodeItems; // by node id
    std::map<QString, QIcon> m_icons;                   // by symbol and accent
};

} // namespace pelmar::app
