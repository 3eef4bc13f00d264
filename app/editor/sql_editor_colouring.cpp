// Block colours set on the layouts: within an edit, on screen, then in idle slices.
#include "app/editor/sql_editor_colouring.h"

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>

#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

// Blocks coloured at once for an error range; the rest of a longer one waits for idle slices.
constexpr int errorBlocksAtOnce = 512;

} // namespace

// Walks down from the first block, taking each block's laid-out height off the viewport height,
// and counts a block that only partly fits. With a height of 100 and lines of 20, blocks of 1, 3
// and 1 lines leave 80, 20 and 0, so the third is the last.
std::pair<int, int> visibleBlockNumbers(QTextBlock block, const QTextDocument &document, int height, qreal lineHeight)
{
    if (!block.isValid())
        block = document.firstBlock();
    const int first = block.blockNumber();
    int last = first;
    // A line height of zero would never use up the room, and the walk would run through the whole
    // document.
    lineHeight = std::max<qreal>(1, lineHeight);
    for (qreal room = height; block.isValid() && room > 0; block = block.next()) {
        last = block.blockNumber();
        // A block not laid out yet may report no lines; it counts as one.
        room -= std::max(1, block.lineCount()) * lineHeight;
    }
    return {first, last};
}

SQLEditorColouring::SQLEditorColouring(const SQLHighlightSpans &spans, QTextDocument &document,
                                       std::function<std::pair<int, int>()> visibleBlocks, QObject *parent)
    : QObject(parent), m_spans(spans), m_document(document), m_visibleBlocks(std::move(visibleBlocks)),
      m_formats(SQLColourFormats::of(darkAppearanceInUse()))
{
    // A single-shot timer of zero interval fires once the event loop has dealt with what is
    // waiting; colourSlice starts it again while work is left.
    m_idle.setSingleShot(true);
    m_idle.setInterval(0);
    connect(&m_idle, &QTimer::timeout, this, &SQLEditorColouring::colourSlice);
}

void SQLEditorColouring::setAppearance(bool dark)
{
    m_formats = SQLColourFormats::of(dark);
    recolourAll();
}

// Both the old and the new range are coloured again, the old one to lose its mark and the new one
// to gain it.
void SQLEditorColouring::setErrorRange(std::optional<UTF16Range> range)
{
    const auto old = m_errorRange;
    m_errorRange = range;
    for (const auto &marked : {old, range}) {
        if (!marked)
            continue;
        const int from = static_cast<int>(std::max<std::int64_t>(0, marked->location));
        const int to = static_cast<int>(std::min<std::int64_t>(marked->end(), m_document.characterCount()));
        if (from >= to)
            continue;
        // The range must be pending first, because colourSpan works only inside the pending range.
        addPending(from, to);
        colourSpan(from, to, errorBlocksAtOnce);
    }
}

// Builds the block's formats from the span table and the error range, and returns true only if the
// layout had others. It does not tell the document, which is left to the caller.
bool SQLEditorColouring::colourBlock(const QTextBlock &block)
{
    const std::size_t size = m_spans.text().size();
    const std::size_t start = std::min(static_cast<std::size_t>(block.position()), size);
    // A block's length counts its separator, which takes no colour: a block at 10 of length 6
    // covers [10, 15). Both ends are held within the span table's text.
    const std::size_t end = std::min(start + static_cast<std::size_t>(std::max(0, block.length() - 1)), size);
    QList<QTextLayout::FormatRange> ranges = tokenFormats(m_spans, m_formats, start, end);
    // An error range that reaches past the text, as after a deletion, is not drawn.
    if (m_errorRange && m_errorRange->location >= 0 && m_errorRange->end() <= static_cast<std::int64_t>(size)) {
        const std::size_t from = std::max(static_cast<std::size_t>(m_errorRange->location), start);
        const std::size_t to = std::min(static_cast<std::size_t>(m_errorRange->end()), end);
        // Layout formats count from the block's start, so an error at [12, 14) in a block at 10
        // becomes start 2, length 2.
        if (from < to)
            ranges.append({static_cast<int>(from - start), static_cast<int>(to - from), m_formats.error});
    }
    QTextLayout *layout = block.layout();
    if (!layout || layout->formats() == ranges)
        return false;
    layout->setFormats(ranges);
    return true;
}

// Keeps one range that covers everything pending, gaps included: [0, 10) and [50, 60) become [0,
// 60). Up-to-date blocks caught in a gap cost only a comparison in colourBlock.
void SQLEditorColouring::addPending(int from, int to)
{
    if (from >= to)
        return;
    if (m_pending)
        m_pending = Span{std::min(m_pending->from, from), std::max(m_pending->to, to)};
    else
        m_pending = Span{from, to};
    m_idle.start();
}

void SQLEditorColouring::noteEdit(int position, int removed, int added, UTF16Range recut)
{
    // What was pending moves with the text after the edit; what the edit replaced is its own.
    if (m_pending) {
        const int delta = added - removed;
        // With 4 units at 10 replaced by 6, a pending [5, 20) becomes [5, 22). An end inside the
        // replaced text goes to the edge of the new text, so a pending [12, 20) becomes [10, 22).
        const auto moved = [&](int at, int inside) {
            return at <= position ? at : at >= position + removed ? at + delta : inside;
        };
        m_pending = Span{moved(m_pending->from, position), moved(m_pending->to, position + added)};
        if (m_pending->from >= m_pending->to)
            m_pending.reset();
    }
    const QTextBlock first = m_document.findBlock(position);
    QTextBlock last = m_document.findBlock(position + std::max(added, 0));
    if (!first.isValid())
        return;
    if (!last.isValid())
        last = m_document.lastBlock();
    // The layout lays the edited blocks out again after this change: those on screen take their
    // colours now, so that each is laid out once. The others (a long paste) wait.
    if (first == last) {
        colourBlock(first);
    } else {
        auto [visibleFirst, visibleLast] = m_visibleBlocks();
        visibleLast += blocksAhead;
        const int from = std::max(first.blockNumber(), visibleFirst);
        const int to = std::min(last.blockNumber(), visibleLast);
        if (from <= to)
            for (QTextBlock block = m_document.findBlockByNumber(from); block.isValid() && block.blockNumber() <= to;
                 block = block.next())
                colourBlock(block);
        // The whole edited range is queued, with the blocks just coloured; those compare equal
        // later and are left alone.
        addPending(first.position(), last.position() + last.length());
    }
    // Tokens cut again before or after the edited blocks.
    const int recutFrom = static_cast<int>(recut.location);
    const int recutTo = static_cast<int>(recut.end());
    // With the edited block at [10, 20) and a recut of [0, 100), this queues [0, 10) and the next
    // call [20, 100). A recut inside the edited blocks gives two empty ranges, which addPending
    // ignores.
    addPending(recutFrom, std::min(recutTo, first.position()));
    addPending(std::max(recutFrom, last.position() + last.length()), recutTo);
}

void SQLEditorColouring::recolourAll()
{
    addPending(0, m_document.characterCount());
    colourVisible();
}

void SQLEditorColouring::colourVisible()
{
    if (!m_pending)
        return;
    auto [firstNumber, lastNumber] = m_visibleBlocks();
    const QTextBlock first = m_document.findBlockByNumber(firstNumber);
    QTextBlock last = m_document.findBlockByNumber(lastNumber + blocksAhead);
    if (!last.isValid())
        last = m_document.lastBlock();
    if (!first.isValid())
        return;
    // The limit equals the number of blocks from the first on screen to the last one ahead, so it
    // does not cut the run short.
    colourSpan(first.position(), last.position() + last.length(), std::max(1, last.blockNumber() - firstNumber + 1));
}

void SQLEditorColouring::colourSpan(int from, int to, int maxBlocks)
{
    if (!m_pending)
        return;
    // Nothing is pending past the document's end.
    m_pending->to = std::min(m_pending->to, m_document.characterCount());
    if (m_pending->from >= m_pending->to) {
        m_pending.reset();
        return;
    }
    from = std::max(from, m_pending->from);
    to = std::min(to, m_pending->to);
    if (from >= to)
        return;
    // The changed run is what the layout must hear of; the coloured run, changed or not, is what
    // comes off the pending range.
    int changedFrom = -1, changedTo = -1;
    int colouredFrom = -1, colouredTo = -1;
    int count = 0;
    for (QTextBlock block = m_document.findBlock(from); block.isValid() && block.position() < to && count < maxBlocks;
         block = block.next(), ++count) {
        const int end = block.position() + block.length();
        if (colouredFrom < 0)
            colouredFrom = block.position();
        colouredTo = end;
        if (colourBlock(block)) {
            if (changedFrom < 0)
                changedFrom = block.position();
            changedTo = end;
        }
    }
    // A coloured run at either end of the pending range takes it off.
    if (colouredFrom >= 0) {
        // A pending [0, 100) coloured over [0, 40) becomes [40, 100). A run in the middle touches
        // neither end and leaves the range as it was, since one range cannot hold a hole.
        if (colouredFrom <= m_pending->from)
            m_pending->from = std::max(m_pending->from, colouredTo);
        else if (colouredTo >= m_pending->to)
            m_pending->to = std::min(m_pending->to, colouredFrom);
        if (m_pending->from >= m_pending->to)
            m_pending.reset();
    }
    tellLayout(changedFrom, changedTo);
}

void SQLEditorColouring::colourSlice()
{
    // The blocks on screen took their colours when painted or scrolled to; colouring them again
    // here would redo them in every slice while the pending range still spans them.
    if (!m_pending)
        return;
    QElapsedTimer clock;
    clock.start();
    // Every call starts at the front of the pending range and takes its run off, so the loop moves
    // on. The clock is read between runs of 64 blocks, not within one.
    while (m_pending && clock.elapsed() < sliceMilliseconds)
        colourSpan(m_pending->from, m_pending->to, 64);
    if (m_pending)
        m_idle.start();
}

void SQLEditorColouring::colourEverything()
{
    while (m_pending)
        colourSpan(m_pending->from, m_pending->to, 4096);
    m_idle.stop();
}

void SQLEditorColouring::tellLayout(int from, int to)
{
    // Marks the range for a new layout without changing text or undo steps; a run without changes
    // arrives as -1 and is skipped.
    if (from >= 0 && from < to)
        m_document.markContentsDirty(from, to - from);
}

} // namespace pelmar::app
