// The SQL editor's colouring of its own: each block's colours from the lexer's span table are set
// on the block's layout, never through the document's contents, so that colours leave the text,
// its undo steps and its modified flag as they are. The blocks an edit touched take their colours
// within the edit, before the layout lays them out (once, as a plain editor does); blocks whose
// tokens the edit cut again beyond them (a comment opened above), a new text, a new flavour or
// palette are coloured on screen first and the rest in idle slices. A block whose colours stay is
// left alone, so it is not laid out again.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>
#include <utility>

#include "app/editor/sql_block_formats.h"

#include <QtGlobal>

class QTextBlock;
class QTextDocument;

namespace pelmar::app {

// The numbers of the first and the last block a plain-text view shows: from its first visible
// block down a viewport `height` high, by the lines each block took when last laid out (without
// laying any out).
std::pair<int, int> visibleBlockNumbers(QTextBlock first, const QTextDocument &document, int height,
                                        qreal lineHeight);

class SQLEditorColouring : public QObject {
    Q_OBJECT
public:
    // `visibleBlocks` answers the numbers of the first and the last block on screen. `spans` must
    // follow the document before this colouring hears of a change.
    SQLEditorColouring(const SQLHighlightSpans &spans, QTextDocument &document,
                       std::function<std::pair<int, int>()> visibleBlocks, QObject *parent = nullptr);

    void setAppearance(bool dark);
    QTextCharFormat formatFor(HighlightStyle style) const { return m_formats[style]; }
    void setErrorRange(std::optional<UTF16Range> range);
    std::optional<UTF16Range> errorRange() const { return m_errorRange; }

    // Within the document's contentsChange, once the spans follow it: `removed` units at
    // `position` became `added`, and `recut` is the range whose tokens the spans cut again.
    void noteEdit(int position, int removed, int added, UTF16Range recut);
    // Every block again (a new flavour). Outside an edit.
    void recolourAll();
    // Colours the blocks on screen (and the screen after them) that are not up to date. Outside
    // an edit: before the editor paints, after it scrolls.
    void colourVisible();
    // Colours what is left, now.
    void colourEverything();
    bool isUpToDate() const { return !m_pending; }

    // Blocks coloured at once after the last one on screen, ready for a scroll.
    static constexpr int blocksAhead = 64;
    // The longest idle slice, in milliseconds.
    static constexpr int sliceMilliseconds = 4;

private:
    struct Span {
        int from;
        int to;
    };
    bool colourBlock(const QTextBlock &block);
    void addPending(int from, int to);
    // Colours the pending blocks that meet [from, to), at most `maxBlocks` of them, and tells the
    // layout of the ones whose colours changed.
    void colourSpan(int from, int to, int maxBlocks);
    void colourSlice();
    // A layout's new colours are recorded by the document as a change that the next edit would
    // take as its own: they are told to the layout at once.
    void tellLayout(int from, int to);

    const SQLHighlightSpans &m_spans;
    QTextDocument &m_document;
    std::function<std::pair<int, int>()> m_visibleBlocks;
    SQLColourFormats m_formats;
    std::optional<UTF16Range> m_errorRange;
    // The positions whose blocks may not be up to date; empty when all are.
    std::optional<Span> m_pending;
    QTimer m_idle;
};

} // namespace pelmar::app
