// The completion list of the SQL editor as a state machine over an abstract text buffer: when the
// list opens, refreshes and closes, which keys it takes, and exactly what an accepted candidate
// inserts. QtCore only; the editor widget is one buffer, tests drive a plain one.
#pragma once

#include <QAbstractListModel>
#include <QRect>
#include <QTimer>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "app/editor/sql_completer.h"
#include "core/sqltext/sql_completion.h"

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

// The text the controller reads and edits; positions are UTF-16 units.
class CompletionBuffer {
public:
    virtual ~CompletionBuffer() = default;
    virtual std::u16string_view text() const = 0;
    virtual UTF16Range selection() const = 0;
    virtual bool hasMarkedText() const = 0;
    // Shown in a window: without one no list is shown.
    virtual bool isShown() const = 0;
    // The rectangle of an empty range at `offset`, in screen coordinates.
    virtual QRect caretRect(std::int64_t offset) const = 0;
    // The area of the screen a list may cover.
    virtual QRect screenArea() const = 0;
    // Inserts through the editor's own insertion path, as one undoable edit.
    virtual void insert(UTF16Range range, const std::u16string &text) = 0;
    virtual void setCaret(std::int64_t offset) = 0;
    // Every change of text() reaches the controller through noteProposedChange (or
    // noteTextReplaced) with its place, so that an analysis may trust the text before it.
    virtual bool reportsEveryEdit() const { return false; }
};

struct CompletionSettings {
    enum class Mode { automatic, manual, off };
    Mode mode = Mode::automatic;
    bool acceptsReturn = true;
    bool addsSpace = true;

    static CompletionSettings from(const SettingsStore &settings);
};

// The candidates shown, the selected row and whether the user moved it.
class CompletionListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { DetailRole = Qt::UserRole + 1, KindRole, BadgeRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    const std::vector<CompletionCandidate> &items() const { return m_items; }
    int selectedRow() const { return m_selectedRow; }
    bool userMovedSelection() const { return m_userMovedSelection; }
    void clearUserMovedSelection() { m_userMovedSelection = false; }
    // Replaces the items, keeping the user's chosen candidate selected when it is still there.
    // Only the rows that differ are copied and told.
    void show(const std::vector<CompletionCandidate> &items);
    void moveSelection(int step);
    void select(int row);

    static QString badge(CompletionCandidate::Kind kind);

signals:
    void selectedRowChanged(int row);

private:
    std::vector<CompletionCandidate> m_items;
    int m_selectedRow = -1;
    bool m_userMovedSelection = false;
};

class CompletionController : public QObject {
    Q_OBJECT
public:
    static constexpr int popupWidth = 380;
    static constexpr int rowHeight = 22;
    static constexpr int triggerDelayMs = 120;

    explicit CompletionController(CompletionBuffer &buffer, QObject *parent = nullptr);

    void setCompleter(SQLCompleter *completer) { m_completer = completer; }
    void setSettings(CompletionSettings settings) { m_settings = settings; }
    CompletionListModel &list() { return m_list; }

    bool isVisible() const { return m_visible; }
    const std::optional<CompletionContext> &context() const { return m_context; }
    QRect popupGeometry() const { return m_geometry; }
    bool hasPendingTrigger() const { return m_trigger.isActive(); }
    std::optional<std::int64_t> autoSpace() const { return m_autoSpace; }

    // The editor's reports.
    void noteProposedChange(UTF16Range range, std::size_t replacementLength);
    // The whole text was replaced, or changed in a way its report does not place.
    void noteTextReplaced() { m_scanCache.noteTextReplaced(); }
    void scheduleCompletion();
    void selectionChanged();
    bool handleKey(int key, Qt::KeyboardModifiers modifiers);
    std::optional<std::int64_t> autoSpaceToReplace(std::u16string_view inserting, UTF16Range at);
    // The next text change opens no list (a format, an outside replacement).
    void suppressNextTrigger() { m_suppressTrigger = true; }

    void updateCompletion(bool explicitRequest, bool afterKeyword);
    void acceptCompletion();
    void hideCompletion();
    // Runs a waiting automatic trigger now.
    void firePendingTrigger();

    // Below the caret line, above it near the bottom of the screen, pushed inside horizontally.
    static QRect placePopup(const QRect &caret, const QRect &screen, int count);

signals:
    void visibilityChanged(bool visible);
    void geometryChanged(const QRect &geometry);

private:
    CompletionBuffer &m_buffer;
    SQLCompleter *m_completer = nullptr;
    CompletionSettings m_settings;
    CompletionListModel m_list;
    bool m_visible = false;
    QRect m_geometry;
    std::optional<CompletionContext> m_context;
    // The offset the open list was placed under and the caret rectangle there.
    std::optional<std::pair<std::int64_t, QRect>> m_caretRect;
    // The analysis of one keystroke resumes from the last one's, so a long text is not read whole
    // on every keystroke.
    CompletionScanCache m_scanCache;
    QTimer m_trigger;
    bool m_triggerAfterKeyword = false;
    bool m_lastEditWasTyping = false;
    bool m_suppressTrigger = false;
    std::optional<std::int64_t> m_autoSpace;
};

} // namespace pelmar::app
