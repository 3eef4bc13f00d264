// The merge window's painted rows.
#include "app/sync/merge_row_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include "app/kit/qt_text.h"
#include "app/kit/theme.h"
#include "app/sync/merge_rows_model.h"

namespace pelmar::app {

namespace {

using Kind = SyncMergeRows::Kind;
using Choice = SyncMerge::Choice;

// Lays out, paints and hit-tests the rows of the merge list. A row's height comes from sizeHint,
// and paint fills that height using the same margins, line height and column widths, so a change
// to one must be repeated in the other. choiceRectIn holds the geometry of the options; paint,
// choiceRect and choiceAt take their rectangles from it, which keeps a click in step with what is
// drawn. A click goes through editorEvent to the model's setData, and the delegate keeps no answer
// of its own: it reads the row afresh on each call.
constexpr int padding = 6;
constexpr int indent = 20;
constexpr int margin = 20;
constexpr int valueLines = 2; // a value shows at most two lines

// Gives null for an invalid index, for a row past the end and for a model that is not
// SyncMergeRows itself, such as a proxy. The pointer goes into the model's own list, so it must
// not be used once that list has changed.
const SyncMergeRows::Row *rowOf(const QModelIndex &index)
{
    const auto *rows = qobject_cast<const SyncMergeRows *>(index.model());
    return rows && index.isValid() && index.row() < rows->rowCount() ? &rows->row(index.row()) : nullptr;
}

// One layout line, the unit that the row heights and option rectangles are built from: a font
// height of 16 gives 24. sizeHint, choiceRectIn and paint must agree on it.
int lineHeight(const QFontMetrics &metrics)
{
    return metrics.height() + 8;
}

QString questionText(const SyncMerge::Pair &pair, Choice choice)
{
    switch (choice) {
    case Choice::local: return SyncMergeRowDelegate::tr("Questo computer: ") + shownName(pair.localAddress, 200);
    case Choice::remote: return SyncMergeRowDelegate::tr("Cloud: ") + shownName(pair.remoteAddress, 200);
    case Choice::both: return SyncMergeRowDelegate::tr("Tienili entrambi");
    }
    // Reached for a value outside the enumeration; the switch has no default, so a compiler can
    // warn about an unhandled choice.
    return {};
}

// Anything but `local` gives the cloud's text, so it fits the two segments of a difference row and
// not `both`. The same words also serve as the captions above the two value columns.
QString segmentText(Choice choice)
{
    return choice == Choice::local ? SyncMergeRowDelegate::tr("Questo computer") : SyncMergeRowDelegate::tr("Cloud");
}

// An empty list gives a dash, so an opened addition without names still shows a line.
QString namesText(const QStringList &names)
{
    return names.isEmpty() ? QStringLiteral("—") : names.join(QStringLiteral(", "));
}

QFont bold(QFont font)
{
    font.setBold(true);
    return font;
}

// The columns of a row of differing settings: the field's label, this computer's value, the cloud's.
struct Columns {
    int label;
    int value;
};

// Splits the width into a label, two equal values and two gaps of 14: 600 gives a label of 150 and
// values of (600 - 150 - 28) / 2 = 211, which add up to 600 again. The minimums take over in
// narrow rows: at 200 the label is 80 and the values are 60 instead of 46, so the columns then
// need more than the width.
Columns columnsOf(int width)
{
    const int label = std::max(80, width / 4);
    return {label, std::max(60, (width - label - 2 * 14) / 2)};
}

// Compares the unwrapped width with the column, so a text needing three or more lines still counts
// as two; paint clips the rest.
int linesOf(const QFontMetrics &metrics, const QString &text, int width)
{
    return metrics.horizontalAdvance(text) > width ? valueLines : 1;
}

// The taller of the two sides decides, so that both values of a field start at the same height.
// The 3 added pixels are the gap to the next field, which paint subtracts again when it clips.
// With a line spacing of 16, one long value gives 16 * 2 + 3 = 35.
int differenceLineHeight(const QFontMetrics &metrics, const SyncMerge::Difference &difference, int valueWidth)
{
    const int lines = std::max(linesOf(metrics, shownName(difference.local, 400), valueWidth),
                               linesOf(metrics, shownName(difference.remote, 400), valueWidth));
    return metrics.lineSpacing() * lines + 3;
}

// Measures against a rectangle of practically unlimited height, so only the width makes the text
// wrap. A width of zero or less is raised to 1.
int wrappedHeight(const QFontMetrics &metrics, const QString &text, int width)
{
    return metrics.boundingRect(QRect(0, 0, std::max(1, width), INT_MAX), Qt::TextWordWrap, text).height();
}

} // namespace

SyncMergeRowDelegate::SyncMergeRowDelegate(QAbstractItemView *view) : QStyledItemDelegate(view), m_view(view)
{
}

// The width inside both margins, taken from the viewport so that a visible vertical scroll bar is
// already left out: 640 gives 600. The floor of 200 keeps the measurements usable while the view
// is very narrow.
int SyncMergeRowDelegate::width() const
{
    return std::max(200, m_view->viewport()->width() - 2 * margin);
}

// Heights must cover exactly what paint draws for the same kind and opened state, since paint gets
// no more room than this. An index without a row gives an invalid size.
QSize SyncMergeRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const SyncMergeRows::Row *row = rowOf(index);
    if (!row)
        return {};
    const QFontMetrics metrics(option.font);
    const int line = lineHeight(metrics);
    const int full = width();
    int height = 0;
    switch (row->kind) {
    // Padding is counted once here, above the title; a header leaves no space below its line.
    case Kind::header: height = line + padding; break;
    case Kind::note: height = wrappedHeight(metrics, row->text, full) + 2 * padding; break;
    // Four lines: the name and the three options. With a line of 24 that is 12 + 96 = 108.
    case Kind::question: height = 2 * padding + 4 * line; break;
    case Kind::difference: {
        // Two fixed lines, the name with its segments and the captions of the columns; then one
        // block per differing field, as tall as its wrapped values.
        height = 2 * padding + 2 * line;
        const int valueWidth = columnsOf(full).value;
        for (const SyncMerge::Difference &difference : row->pair.differences)
            height += differenceLineHeight(metrics, difference, valueWidth);
        break;
    }
    case Kind::addition:
        height = 2 * padding + line;
        if (row->expanded)
            height += wrappedHeight(metrics, namesText(row->names), full - indent) + padding;
        break;
    }
    return {m_view->viewport()->width(), height};
}

// Takes the row's rectangle from the caller, because painting and mouse handling already have it
// in their option while choiceRect has to ask the view. An empty result means the row has no such
// option, and an empty rectangle contains no point, so choiceAt needs no check of the row's kind.
QRect SyncMergeRowDelegate::choiceRectIn(const QRect &rowRect, const QModelIndex &index, Choice choice) const
{
    const SyncMergeRows::Row *row = rowOf(index);
    if (!row)
        return {};
    const QFontMetrics metrics(m_view->font());
    const int line = lineHeight(metrics);
    const QRect inner = rowRect.adjusted(margin, padding, -margin, -padding);
    if (row->kind == Kind::question) {
        const int place = choice == Choice::local ? 0 : choice == Choice::remote ? 1 : 2;
        const int indicator = m_view->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth);
        const int textWidth = metrics.horizontalAdvance(questionText(row->pair, choice));
        return {inner.left() + indent, inner.top() + line * (1 + place),
                std::min(inner.width() - indent, indicator + 6 + textWidth + 8), line};
    }
    if (row->kind == Kind::difference && choice != Choice::both) {
        const int remoteWidth = metrics.horizontalAdvance(segmentText(Choice::remote)) + 24;
        const int localWidth = metrics.horizontalAdvance(segmentText(Choice::local)) + 24;
        const int top = inner.top() + 2;
        // QRect's right() is left + width - 1, hence the + 1. With an inner right edge of 619 and
        // a cloud segment 60 wide, that segment starts at 560 and this computer's ends at 559, so
        // they touch without overlapping.
        if (choice == Choice::remote)
            return {inner.right() - remoteWidth + 1, top, remoteWidth, line - 4};
        return {inner.right() - remoteWidth - localWidth + 1, top, localWidth, line - 4};
    }
    return {};
}

QRect SyncMergeRowDelegate::choiceRect(const QModelIndex &index, Choice choice) const
{
    return choiceRectIn(m_view->visualRect(index), index, choice);
}

QRect SyncMergeRowDelegate::disclosureRect(const QModelIndex &index) const
{
    const SyncMergeRows::Row *row = rowOf(index);
    if (!row || row->kind != Kind::addition)
        return {};
    const QRect rect = m_view->visualRect(index);
    return {rect.left() + margin, rect.top() + padding, rect.width() - 2 * margin, lineHeight(QFontMetrics(m_view->font()))};
}

// The order of the test does not matter, as the rectangles of a row's options do not overlap.
std::optional<Choice> SyncMergeRowDelegate::choiceAt(const QRect &row, const QModelIndex &index, const QPoint &at) const
{
    for (const Choice choice : {Choice::local, Choice::remote, Choice::both})
        if (choiceRectIn(row, index, choice).contains(at))
            return choice;
    return std::nullopt;
}

// Acts on the release of the left button and leaves other event types to the base class. The view
// sends mouse events here even though its edit triggers are off, since no editor has to open.
bool SyncMergeRowDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                       const QModelIndex &index)
{
    const SyncMergeRows::Row *row = rowOf(index);
    if (!row || event->type() != QEvent::MouseButtonRelease)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    const auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const QPoint at = mouse->position().toPoint();
    if (row->kind == Kind::addition) {
        // Only the title line toggles an addition; a click among the opened names is consumed
        // without effect.
        const QRect title(option.rect.left() + margin, option.rect.top() + padding, option.rect.width() - 2 * margin,
                          lineHeight(option.fontMetrics));
        if (title.contains(at))
            model->setData(index, !row->expanded, SyncMergeRows::ExpandedRole);
        return true;
    }
    // The model may change its list while it handles the answer, so `row` must not be read after
    // this call.
    if (const std::optional<Choice> choice = choiceAt(option.rect, index, at))
        model->setData(index, QString::fromLatin1(SyncMerge::rawValue(*choice).data()), SyncMergeRows::ChoiceRole);
    return true;
}

// Draws from option.rect with the measures sizeHint used. The painter is shared with the other
// rows of the view, so its state is saved first and restored at the end; a return added in between
// would have to restore it too.
void SyncMergeRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const SyncMergeRows::Row *row = rowOf(index);
    if (!row)
        return;
    painter->save();
    const QPalette &palette = option.palette;
    const QColor primary = palette.color(QPalette::WindowText);
    const QColor muted = secondaryText.current();
    const QFontMetrics metrics(option.font);
    const int line = lineHeight(metrics);
    const QRect inner = option.rect.adjusted(margin, padding, -margin, -padding);
    // The view has selection switched off, so this tint is what shows which row the keyboard will
    // answer. Headers and notes take no answer and get none.
    if (option.state & QStyle::State_HasFocus && (row->kind == Kind::question || row->kind == Kind::difference ||
                                                   row->kind == Kind::addition)) {
        QColor focus = brandAccent.current();
        focus.setAlpha(40);
        painter->fillRect(option.rect.adjusted(4, 1, -4, -1), focus);
    }
    // Text without the word-wrap flag is elided in the middle to fit the rectangle, which keeps
    // both the start and the end of a long name or address readable. Wrapped text is passed whole
    // and relies on its rectangle or a clip. The pen and font stay set on the painter afterwards.
    const auto text = [&](const QRect &rect, const QString &content, const QColor &color, const QFont &font,
                          int flags = Qt::AlignLeft | Qt::AlignVCenter) {
        painter->setPen(color);
        painter->setFont(font);
        const QFontMetrics fontMetrics(font);
        // Every text here is drawn as it is, never read as markup.
        painter->drawText(rect, flags, flags & Qt::TextWordWrap ? content
                                                                : fontMetrics.elidedText(content, Qt::ElideMiddle, rect.width()));
    };
    switch (row->kind) {
    case Kind::header:
        text(QRect(inner.left(), inner.top(), inner.width(), line), row->text, primary, bold(option.font));
        break;
    case Kind::note:
        text(inner, row->text, muted, option.font, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
        break;
    case Kind::question: {
        QFont name = option.font;
        name.setWeight(QFont::Medium);
        text(QRect(inner.left(), inner.top(), inner.width(), line), shownName(row->pair.name, 200), primary, name);
        const int indicator = m_view->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth);
        // An unanswered question has an empty `shown`, which equals none of the three, so all its
        // buttons are drawn off.
        for (const Choice choice : {Choice::local, Choice::remote, Choice::both}) {
            const QRect rect = choiceRectIn(option.rect, index, choice);
            QStyleOptionButton radio;
            radio.initFrom(m_view);
            radio.rect = QRect(rect.left(), rect.top() + (rect.height() - indicator) / 2, indicator, indicator);
            radio.state = QStyle::State_Enabled | (row->shown == choice ? QStyle::State_On : QStyle::State_Off);
            m_view->style()->drawPrimitive(QStyle::PE_IndicatorRadioButton, &radio, painter, m_view);
            text(rect.adjusted(indicator + 6, 0, 0, 0), questionText(row->pair, choice), primary, option.font);
        }
        break;
    }
    case Kind::difference: {
        const QRect localSegment = choiceRectIn(option.rect, index, Choice::local);
        QFont name = option.font;
        name.setWeight(QFont::Medium);
        // The name ends 8 pixels before this computer's segment, the leftmost one, so a long name
        // is elided instead of running under it.
        text(QRect(inner.left(), inner.top(), localSegment.left() - inner.left() - 8, line),
             shownName(row->pair.name, 200), primary, name);
        const QColor accent = brandAccent.current();
        for (const Choice choice : {Choice::local, Choice::remote}) {
            // The frame is drawn one pixel smaller on the right and bottom because an outline is
            // painted one pixel beyond the rectangle's size.
            const QRect rect = choiceRectIn(option.rect, index, choice);
            const bool chosen = row->shown == choice;
            painter->setPen(chosen ? accent : muted);
            painter->setBrush(chosen ? QBrush(accent) : QBrush(Qt::NoBrush));
            painter->drawRoundedRect(rect.adjusted(0, 0, -1, -1), 3, 3);
            text(rect, segmentText(choice), chosen ? (darkAppearanceInUse() ? QColor(0x1F1F1F) : QColor(Qt::white)) : primary,
                 option.font, Qt::AlignCenter);
        }
        // inner.width() is the viewport less both margins, the width sizeHint measured with, so
        // the values wrap here as they were counted there.
        const Columns columns = columnsOf(inner.width());
        int top = inner.top() + line;
        QFont caption = option.font;
        caption.setPointSizeF(caption.pointSizeF() * 0.9);
        const int localLeft = inner.left() + columns.label + 14;
        const int remoteLeft = localLeft + columns.value + 14;
        text(QRect(localLeft, top, columns.value, line), segmentText(Choice::local), muted, caption);
        text(QRect(remoteLeft, top, columns.value, line), segmentText(Choice::remote), muted, caption);
        top += line;
        QFont chosenFont = option.font;
        chosenFont.setWeight(QFont::DemiBold);
        for (const SyncMerge::Difference &difference : row->pair.differences) {
            const int height = differenceLineHeight(metrics, difference, columns.value);
            const int shownHeight = height - 3; // whole lines only
            const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
            // The field's name is looked up for translation at run time; tr returns the name
            // itself when there is no translation.
            text(QRect(inner.left(), top, columns.label, height), tr(difference.field.c_str()), muted, option.font,
                 Qt::AlignLeft | Qt::AlignTop);
            const bool localChosen = row->shown == Choice::local;
            painter->save();
            // Clipping hides what goes beyond the counted lines. The nested save and restore keep
            // the clip from affecting the other column and the next fields. This side may reach 10
            // pixels into the gap of 14 before the cloud's column.
            painter->setClipRect(QRect(localLeft, top, remoteLeft - localLeft - 4, shownHeight));
            text(QRect(localLeft, top, columns.value, height), shownName(difference.local, 400),
                 localChosen ? primary : muted, localChosen ? chosenFont : option.font, flags);
            painter->restore();
            painter->save();
            painter->setClipRect(QRect(remoteLeft, top, columns.value, shownHeight));
            text(QRect(remoteLeft, top, columns.value, height), shownName(difference.remote, 400),
                 !localChosen ? primary : muted, !localChosen ? chosenFont : option.font, flags);
            painter->restore();
            top += height;
        }
        break;
    }
    case Kind::addition: {
        const QRect title(inner.left(), inner.top(), inner.width(), line);
        // Two spaces stand in for the arrow when there are no names to open.
        const QString arrow = row->names.isEmpty() ? QStringLiteral("  ") : row->expanded ? QStringLiteral("▾ ")
                                                                                          : QStringLiteral("▸ ");
        text(title, arrow + row->text, primary, option.font);
        text(title, QString::number(row->names.size()), muted, option.font, Qt::AlignRight | Qt::AlignVCenter);
        if (row->expanded)
            text(QRect(inner.left() + indent, inner.top() + line, inner.width() - indent, inner.height() - line),
                 namesText(row->names), muted, option.font, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
        break;
    }
    }
    painter->restore();
}

} // namespace pelmar::app
