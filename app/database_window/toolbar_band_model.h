// The SQL workspace's toolbar band as data: its seven items (labels, symbols, shortcut hints,
// tooltips, enabling) and the entries of its Backup and Struttura menus, read afresh from the
// workspace whenever the screen redraws, and the one place that runs what an item or entry does.
// The geometry of the top band that carries it: where the band lies over the detail column, and
// when the band's labelled buttons turn to icons.
#pragma once

#include <QObject>
#include <QRect>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "core/query/db_object.h"

namespace pelmar::app {

class SQLWorkspaceModel;

// The detail column's frame in window coordinates; tells only when it really changes.
class WorkspaceGeometry : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const QRect &detail() const { return m_detail; }
    void setDetail(const QRect &detail);

signals:
    void detailChanged(const QRect &detail);

private:
    QRect m_detail;
};

namespace TopBandLayout {

inline constexpr int height = 36;
inline constexpr int spacing = 10;
// Starts 8 right of the detail column, 8 below the window's top, ends 8 before its right edge.
QRect frame(const QRect &detail, int windowWidth);
// How the labelled buttons show over a detail column that wide: whole below 886 (they leave at
// 856), their titles alone down to 640 (back at 670), below that their symbols alone, each step
// with its hysteresis. Beside the open inspector of a 1280 px window the titles stay.
enum class Form { whole, titles, symbols };
Form formAfter(Form form, int detailWidth);

} // namespace TopBandLayout

struct BandMenuEntry {
    enum class Action { backup, restore, exportTables, importCSV, changeLog, safetyCopies, newTable, relations,
                        editStructure, divider };
    Action action = Action::divider;
    QString title;
    QString symbol;
    bool enabled = true;
    QString tooltip; // why a disabled entry is off
    bool operator==(const BandMenuEntry &) const = default;
};

struct BandItem {
    enum class Action { newQuery, refresh, backupMenu, dashboard, relations, structureMenu, inspector };
    Action action = Action::newQuery;
    QString title;
    QString symbol;
    QString shortcut;  // shown after the title, never translated
    QString tooltip;
    bool enabled = true;
    bool labelled = false; // shows its title and hint unless the band is compact
    std::vector<BandMenuEntry> menu;
};

class ToolbarBandModel {
public:
    // The screen's part of the band's actions.
    struct Screen {
        std::function<void()> refreshTab;            // the selected tab's refresh, when it offers one
        std::function<void(bool restore)> openBackup; // the backup sheet in backup or restore mode
        std::function<void()> toggleInspector;
        std::function<void()> openSafetyCopies;
    };

    explicit ToolbarBandModel(SQLWorkspaceModel &workspace) : m_workspace(workspace) {}

    std::vector<BandItem> items() const;
    void run(BandItem::Action action, const Screen &screen) const;
    void run(BandMenuEntry::Action action, const Screen &screen) const;

private:
    std::vector<BandMenuEntry> backupMenu() const;
    std::vector<BandMenuEntry> structureMenu() const;
    // The selected tab's table, when it browses a table (not a view).
    std::optional<DBObjectRef> selectedTable() const;

    SQLWorkspaceModel &m_workspace;
};

} // namespace pelmar::app
