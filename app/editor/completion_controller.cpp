// The completion controller: scheduling, update, accept, keys and the added space.
#include "app/editor/completion_controller.h"

#include <algorithm>

#include "core/settings/settings_store.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar::app {

namespace {

bool isAsciiLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}
// Every unit above 0x7F counts as part of a word, so accented letters and both halves of a
// surrogate pair do not break one.
bool isWordUnit(char16_t c)
{
    return c == u'$' || isDigit(c) || isAsciiLetter(c) || c == u'_' || c > 0x7F;
}

// Written in upper case because scheduleCompletion upper-cases the typed word before searching
// here. The longest entries have six letters, which is also the length limit tested there: a
// longer keyword would never match unless that limit grows with it.
constexpr std::string_view triggerKeywords[] = {"SELECT", "FROM", "JOIN", "INTO", "UPDATE", "TABLE", "WHERE",
                                                "AND",    "OR",   "ON",   "SET",  "BY",     "HAVING"};

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    return sqltext::upperAscii(a) == sqltext::upperAscii(b);
}

// The length is passed explicitly because a view need not end in a zero, and QString copies the
// units, so the result may outlive the text viewed.
QString toQString(std::u16string_view text)
{
    return QString(reinterpret_cast<const QChar *>(text.data()), static_cast<qsizetype>(text.size()));
}

} // namespace

CompletionSettings CompletionSettings::from(const SettingsStore &settings)
{
    CompletionSettings result;
    const std::string mode = settings.text("completionMode").value_or("automatic");
    // An unset or unknown mode falls back to automatic.
    result.mode = mode == "manual" ? Mode::manual : mode == "off" ? Mode::off : Mode::automatic;
    result.acceptsReturn = settings.boolean("completionAcceptsReturn").value_or(true);
    result.addsSpace = settings.boolean("completionAddsSpace").value_or(true);
    return result;
}

int CompletionListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is one of its rows, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QString CompletionListModel::badge(CompletionCandidate::Kind kind)
{
    using Kind = CompletionCandidate::Kind;
    switch (kind) {
    case Kind::column: return QStringLiteral("C");
    case Kind::table: return QStringLiteral("T");
    case Kind::view: return QStringLiteral("V");
    case Kind::alias: return QStringLiteral("A");
    case Kind::schema: return QStringLiteral("S");
    case Kind::function: return QStringLiteral("ƒ");
    case Kind::keyword: return QStringLiteral("K");
    case Kind::snippet: return QStringLiteral("…");
    }
    return {};
}

QVariant CompletionListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const CompletionCandidate &item = m_items[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return toQString(item.label);
    case DetailRole: return item.detail ? toQString(*item.detail) : QString();
    case KindRole: return static_cast<int>(item.kind);
    case BadgeRole: return badge(item.kind);
    default: return {};
    }
}

// Works in three steps: the length is matched by trimming or extending the end, then the differing
// middle is overwritten, then the selection is settled. From [a, b, c] to [a, x, c, d], row 3 is
// inserted and only row 1 is reported as changed.
void CompletionListModel::show(const std::vector<CompletionCandidate> &items)
{
    // The identity must be taken before the rows are touched, since the selected item may be
    // erased or overwritten below. Without a move by the user nothing is remembered and the
    // selection returns to the first row.
    std::optional<std::u16string> remembered;
    if (m_userMovedSelection && m_selectedRow >= 0 && m_selectedRow < rowCount())
        remembered = m_items[static_cast<std::size_t>(m_selectedRow)].identity();
    // A keystroke mostly keeps the list's length and many of its rows: rows are removed or added
    // at the end and the changed ones told, so that the view keeps its layout and selection model
    // instead of starting again.
    const std::size_t oldCount = m_items.size();
    const std::size_t newCount = items.size();
    if (newCount < oldCount) {
        // Qt expects inclusive row numbers: going from 10 items to 7 removes rows 7 to 9.
        beginRemoveRows({}, static_cast<int>(newCount), static_cast<int>(oldCount) - 1);
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(newCount), m_items.end());
        endRemoveRows();
    } else if (newCount > oldCount) {
        beginInsertRows({}, static_cast<int>(oldCount), static_cast<int>(newCount) - 1);
        m_items.insert(m_items.end(), items.begin() + static_cast<std::ptrdiff_t>(oldCount), items.end());
        endInsertRows();
    }
    std::size_t firstChanged = 0;
    while (firstChanged < oldCount && firstChanged < newCount && m_items[firstChanged] == items[firstChanged])
        ++firstChanged;
    // Only the rows both lists had are compared, as inserted rows already hold their final
    // content. Stopping at firstChanged keeps the range from crossing over; equal lists leave it
    // empty and no dataChanged is sent.
    std::size_t lastChanged = std::min(oldCount, newCount);
    while (lastChanged > firstChanged && m_items[lastChanged - 1] == items[lastChanged - 1])
        --lastChanged;
    std::copy(items.begin() + static_cast<std::ptrdiff_t>(firstChanged),
              items.begin() + static_cast<std::ptrdiff_t>(lastChanged),
              m_items.begin() + static_cast<std::ptrdiff_t>(firstChanged));
    if (firstChanged < lastChanged)
        emit dataChanged(index(static_cast<int>(firstChanged)), index(static_cast<int>(lastChanged) - 1));
    int row = m_items.empty() ? -1 : 0;
    if (remembered) {
        const auto found = std::find_if(m_items.begin(), m_items.end(),
                                        [&](const CompletionCandidate &c) { return c.identity() == *remembered; });
        if (found != m_items.end())
            row = static_cast<int>(found - m_items.begin());
    }
    // The view's current row stays where it was while neither the row nor the rows' count moved.
    if (row == m_selectedRow && newCount == oldCount)
        return;
    m_selectedRow = row;
    emit selectedRowChanged(row);
}

// Neither checks the range nor marks the selection as the user's; moveSelection does both before
// calling it.
void CompletionListModel::select(int row)
{
    m_selectedRow = row;
    emit selectedRowChanged(row);
}

void CompletionListModel::moveSelection(int step)
{
    if (m_items.empty())
        return;
    // Set even when the clamp below leaves the row where it is: pressing Up on the first row still
    // makes that candidate the one show() tries to keep.
    m_userMovedSelection = true;
    const int last = static_cast<int>(m_items.size()) - 1;
    // With 12 rows, a step of 10 from row 5 stops at row 11.
    select(std::clamp(m_selectedRow + step, 0, last));
}

CompletionController::CompletionController(CompletionBuffer &buffer, QObject *parent)
    : QObject(parent), m_buffer(buffer)
{
    // Each scheduleCompletion stops the timer before perhaps starting it again, so a burst of
    // typing leads to one update, 120 ms after the last keystroke that triggers.
    m_trigger.setSingleShot(true);
    m_trigger.setInterval(triggerDelayMs);
    connect(&m_trigger, &QTimer::timeout, this, [this] { updateCompletion(false, m_triggerAfterKeyword); });
}

void CompletionController::noteProposedChange(UTF16Range range, std::size_t replacementLength)
{
    // Typing means one or two units inserted without replacing anything; two units leave room for
    // a surrogate pair. Deletions, replacements and longer pastes open no list by themselves. A
    // negative location means the change has no known place, so the scan cache is told that the
    // whole text was replaced.
    m_lastEditWasTyping = replacementLength > 0 && replacementLength < 3 && range.length == 0;
    if (range.location < 0)
        m_scanCache.noteTextReplaced();
    else
        m_scanCache.noteEdit(static_cast<std::size_t>(range.location));
}

void CompletionController::scheduleCompletion()
{
    m_trigger.stop();
    // The flag covers a single call: it is cleared here, so the text change after this one can
    // trigger again.
    if (m_suppressTrigger) {
        m_suppressTrigger = false;
        hideCompletion();
        return;
    }
    // An open list is refreshed at once, whatever the mode and whether or not the edit was typing,
    // so it also follows deletions.
    if (m_visible) {
        updateCompletion(false, false);
        return;
    }
    if (m_settings.mode != CompletionSettings::Mode::automatic)
        return;
    const std::u16string_view text = m_buffer.text();
    const std::int64_t caret = m_buffer.selection().location;
    // The bounds on the caret protect the read of the unit before it just below.
    if (!m_lastEditWasTyping || m_buffer.hasMarkedText() || caret <= 0 ||
        caret > static_cast<std::int64_t>(text.size()))
        return;
    const char16_t c = text[static_cast<std::size_t>(caret - 1)];
    bool afterKeyword = false;
    if (c == u' ') {
        // Walks back over the word that ends right before the space. In "SELECT " with the caret
        // at 7, start goes from 6 to 0 and the word is "SELECT".
        std::size_t start = static_cast<std::size_t>(caret - 1);
        while (start > 0 && isWordUnit(text[start - 1]))
            --start;
        const std::u16string_view word = text.substr(start, static_cast<std::size_t>(caret - 1) - start);
        if (!word.empty() && word.size() <= 6) {
            const std::string upper = sqltext::upperAsciiNarrow(word);
            afterKeyword =
                std::find(std::begin(triggerKeywords), std::end(triggerKeywords), upper) != std::end(triggerKeywords);
        }
    }
    const bool trigger =
        c == u'.' || isAsciiLetter(c) || c == u'_' || c > 0x7F || c == u'$' || isDigit(c) || afterKeyword;
    if (!trigger)
        return;
    m_triggerAfterKeyword = afterKeyword;
    m_trigger.start();
}

void CompletionController::firePendingTrigger()
{
    if (!m_trigger.isActive())
        return;
    m_trigger.stop();
    updateCompletion(false, m_triggerAfterKeyword);
}

// An explicit request gets past the off mode, the empty prefix and the sole-match test, but still
// needs a shown buffer, a completer and an empty selection. Every early exit goes through
// hideCompletion, so an open list never outlives a context that no longer fits.
void CompletionController::updateCompletion(bool explicitRequest, bool afterKeyword)
{
    using Case = CompletionContext::Expectation::Case;
    if (m_settings.mode == CompletionSettings::Mode::off && !explicitRequest)
        return hideCompletion();
    if (!m_buffer.isShown() || !m_completer)
        return hideCompletion();
    const UTF16Range selection = m_buffer.selection();
    if (selection.length != 0)
        return hideCompletion();
    const std::u16string_view text = m_buffer.text();
    const std::int64_t caret = selection.location;
    // Must come before the analysis, which resumes from this cache: the buffer says here whether
    // all its edits are reported.
    m_scanCache.followEdits(m_buffer.reportsEveryEdit());
    CompletionContext context = SQLCompletionAnalyzer{m_completer->flavor()}.context(text, caret, &m_scanCache);
    const bool afterDot = caret > 0 && caret <= static_cast<std::int64_t>(text.size()) &&
                          text[static_cast<std::size_t>(caret - 1)] == u'.';
    const auto &expectation = context.expectation;
    if (expectation.kind == Case::nothing)
        return hideCompletion();
    // After a keyword the list may open with nothing typed yet, but only where a table or an
    // unqualified column is expected.
    const bool keywordFits = afterKeyword && (expectation.kind == Case::table ||
                                              (expectation.kind == Case::column && !expectation.qualified));
    if (!(explicitRequest || m_visible || !context.prefix.empty() || afterDot || keywordFits))
        return hideCompletion();
    const std::vector<CompletionCandidate> &candidates = m_completer->ranked(context);
    if (candidates.empty())
        return hideCompletion();
    // A sole candidate that equals the typed word, letter case aside, has nothing to complete.
    if (candidates.size() == 1 && !explicitRequest && equalsIgnoringCase(candidates.front().insertion, context.prefix))
        return hideCompletion();
    // The open list stays under the start of the word being typed: its rectangle is taken again
    // only when that start moves, as taking it lays the line out anew.
    if (!m_visible || !m_caretRect || m_caretRect->first != context.replaceRange.location)
        m_caretRect = std::pair{context.replaceRange.location, m_buffer.caretRect(context.replaceRange.location)};
    const QRect caretRect = m_caretRect->second;
    // Moved only now because the tests and the caret rectangle above still read the local context.
    m_context = std::move(context);
    m_list.show(candidates);
    // The height depends on the row count, so placement follows show(). The geometry is announced
    // before the visibility, so a listener knows the place when the list appears.
    m_geometry = placePopup(caretRect, m_buffer.screenArea(), m_list.rowCount());
    emit geometryChanged(m_geometry);
    if (!m_visible) {
        m_visible = true;
        emit visibilityChanged(true);
    }
}

void CompletionController::acceptCompletion()
{
    const int row = m_list.selectedRow();
    if (row < 0 || row >= m_list.rowCount())
        return hideCompletion();
    // A copy, because the insertion below changes the text and may lead to the list being
    // refilled. The range is copied for a like reason: hideCompletion clears m_context.
    const CompletionCandidate candidate = m_list.items()[static_cast<std::size_t>(row)];
    const std::u16string_view text = m_buffer.text();
    if (!m_context || m_context->replaceRange.end() > static_cast<std::int64_t>(text.size()))
        return hideCompletion();
    const UTF16Range range = m_context->replaceRange;
    hideCompletion();
    const bool endsWithDot = !candidate.insertion.empty() && candidate.insertion.back() == u'.';
    // An insertion ending in a dot, such as "public.", leaves the trigger free and counts as
    // typing, so a list of what follows the dot can open. Any other insertion holds back the next
    // trigger, or the accepted word would reopen the list.
    m_suppressTrigger = !endsWithDot;
    m_lastEditWasTyping = endsWithDot;
    bool addSpace = !endsWithDot && candidate.caretFromEnd == 0 && m_settings.addsSpace;
    // Looks at the unit after the replaced range, before the insertion. At the end of the text the
    // space is kept; before ")" or an existing space it is dropped.
    if (addSpace && range.end() < static_cast<std::int64_t>(text.size())) {
        const char16_t next = text[static_cast<std::size_t>(range.end())];
        addSpace = std::u16string_view(u" \t,);.:\n").find(next) == std::u16string_view::npos;
    }
    m_buffer.insert(range, candidate.insertion + (addSpace ? u" " : u""));
    const std::int64_t caret = m_buffer.selection().location;
    // Records the offset of the space itself: "users " inserted at 14 leaves the caret at 20 and
    // the space at 19.
    if (addSpace)
        m_autoSpace = caret - 1;
    // No space was added in this case, so the count starts from the insertion's own end: "COUNT()"
    // with 1 puts the caret between the parentheses.
    if (candidate.caretFromEnd >= 1)
        m_buffer.setCaret(caret - candidate.caretFromEnd);
}

// Also cancels a waiting trigger, even with no list open. The signal is sent only when the list
// was visible, so repeated calls stay silent.
void CompletionController::hideCompletion()
{
    m_trigger.stop();
    m_list.clearUserMovedSelection();
    m_context.reset();
    if (m_visible) {
        m_visible = false;
        emit visibilityChanged(false);
    }
}

// True means the key was consumed; false leaves it to the caller.
bool CompletionController::handleKey(int key, Qt::KeyboardModifiers modifiers)
{
    if (!m_visible)
        return false;
    // The keypad modifier is not tested, so Enter on the numeric keypad still counts as plain.
    const bool plain =
        (modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!plain)
            return false;
        if (m_settings.acceptsReturn) {
            acceptCompletion();
            return true;
        }
        // With Return not accepting, the list closes and the key is passed on.
        hideCompletion();
        return false;
    case Qt::Key_Tab:
        if (!plain)
            return false;
        acceptCompletion();
        return true;
    case Qt::Key_Escape: hideCompletion(); return true;
    case Qt::Key_Down:
    case Qt::Key_Up:
        if (!plain)
            return false;
        m_list.moveSelection(key == Qt::Key_Down ? 1 : -1);
        return true;
    case Qt::Key_PageDown: m_list.moveSelection(10); return true;
    case Qt::Key_PageUp: m_list.moveSelection(-10); return true;
    default: return false;
    }
}

void CompletionController::selectionChanged()
{
    const UTF16Range selection = m_buffer.selection();
    // The space stays replaceable only while the caret sits right after it.
    if (m_autoSpace && !(selection.length == 0 && selection.location == *m_autoSpace + 1))
        m_autoSpace.reset();
    if (m_visible && m_context) {
        const std::int64_t start = m_context->replaceRange.location;
        // The caret may run two units past the recorded prefix, since it can move before the
        // context is refreshed. With "us" starting at 14, the list stays open for offsets 14 to
        // 18.
        const std::int64_t limit = start + static_cast<std::int64_t>(m_context->prefix.size()) + 2;
        if (selection.length != 0 || selection.location < start || selection.location > limit)
            hideCompletion();
    }
}

// Returns the offset of the added space that the typed character should take the place of. With
// the space at 19, a comma typed at 20 gives 19. The record is used up by the first call, whatever
// the answer, and the text is checked to still hold a space there.
std::optional<std::int64_t> CompletionController::autoSpaceToReplace(std::u16string_view inserting, UTF16Range at)
{
    if (!m_autoSpace)
        return std::nullopt;
    const std::int64_t space = *m_autoSpace;
    m_autoSpace.reset();
    const std::u16string_view text = m_buffer.text();
    if (at.length == 0 && at.location == space + 1 && space < static_cast<std::int64_t>(text.size()) &&
        text[static_cast<std::size_t>(space)] == u' ' && inserting.size() == 1 &&
        std::u16string_view(u" ,);.:\n").find(inserting[0]) != std::u16string_view::npos)
        return space;
    return std::nullopt;
}

QRect CompletionController::placePopup(const QRect &caret, const QRect &screen, int count)
{
    // At most ten rows are shown: 3 rows give 74 pixels, 25 give 228.
    const int height = std::min(count, 10) * rowHeight + 8;
    int x = caret.left() - 30;
    int y = caret.top() + caret.height() + 2;
    if (screen.isValid()) {
        // On a screen 1000 high, a caret at 900 with height 20 puts ten rows at 922, ending at
        // 1150, so the list moves up to 670. Top plus height is used because QRect::bottom() is
        // one less.
        if (y + height > screen.top() + screen.height())
            y = caret.top() - height - 2;
        x = std::max(x, screen.left());
        // The right edge is applied last, so on a screen narrower than the list it wins over the
        // left one.
        x = std::min(x, screen.left() + screen.width() - popupWidth);
    }
    return QRect(x, y, popupWidth, height);
}

} // namespace pelmar::app
