// The volume rows' model, delegate and view.
#include "app/server/host_volumes_view.h"

#include <QEvent>
#include <QFontDatabase>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>

#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

namespace {

// Keeps the overview's volume rows and draws them: setVolumes swaps in the new list and signals
// what changed, and the delegate then reads each row back through data() and its roles to paint
// icon, mount point, space text and bar. The row height is worked out in one place, heightFor,
// which both the delegate's size hint and the view's own height use. When the number of rows
// changes, the model is to be set first and fitRows called after it, because the view takes its
// height from the model's row count.
constexpr int rowSpacing = 10;
constexpr int barHeight = 8;
constexpr int iconSize = 14;

QFont spaceFont(const QFont &base)
{
    QFont font = base;
    font.setPointSizeF(font.pointSizeF() - 0.5);
    return font;
}

class VolumeDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return {option.rect.width(), heightFor(option.font)};
    }

    static int heightFor(const QFont &font)
    {
        // The mount point is drawn in the fixed font and the space text in one derived from the
        // view's font, so the taller of the two sets the line.
        const int line = std::max(QFontMetrics(QFontDatabase::systemFont(QFontDatabase::FixedFont)).height(),
                                  QFontMetrics(font).height());
        // With a 17 pixel line a row is 17 + 4 + 8 + 10 = 39 pixels: text, gap, bar and the space
        // below.
        return std::max(line, iconSize) + 4 + barHeight + rowSpacing;
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The spacing is part of the row's own height, so it is cut off here and stays unpainted.
        const QRect area = option.rect.adjusted(0, 0, 0, -rowSpacing);
        const QFont mountFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        const QFont space = spaceFont(option.font);
        // The same maximum as in heightFor; if the two differ, the bar no longer ends where the
        // row's height expects it.
        const int line = std::max({QFontMetrics(mountFont).height(), QFontMetrics(option.font).height(), iconSize});
        const QRect textLine(area.left(), area.top(), area.width(), line);

        const QColor secondary = secondaryText.current();
        const QPixmap icon = themedIcon(QStringLiteral("drive-harddisk"), secondary).pixmap(iconSize, iconSize);
        painter->drawPixmap(textLine.left(), textLine.top() + (line - iconSize) / 2, icon);

        // The space text keeps its room; the mount point is cut to what is left.
        const QString spaceText = index.data(VolumeListModel::spaceTextRole).toString();
        const QFontMetrics spaceMetrics(space);
        // At most half the row, so that a long space text is elided instead of pushing the mount
        // point out.
        const int spaceWidth = std::min(spaceMetrics.horizontalAdvance(spaceText), textLine.width() / 2);
        const QRect spaceRect(textLine.right() - spaceWidth, textLine.top(), spaceWidth, line);
        painter->setFont(space);
        painter->setPen(secondary);
        painter->drawText(spaceRect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                          spaceMetrics.elidedText(spaceText, Qt::ElideRight, spaceWidth));

        const int mountLeft = textLine.left() + iconSize + 6;
        // In a very narrow row the width would go negative; zero keeps the rectangle valid.
        const QRect mountRect(mountLeft, textLine.top(), std::max(0, spaceRect.left() - 12 - mountLeft), line);
        painter->setFont(mountFont);
        painter->setPen(option.palette.color(QPalette::WindowText));
        // Cut in the middle, so that both the start and the last part of the path stay readable.
        painter->drawText(mountRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          QFontMetrics(mountFont).elidedText(index.data().toString(), Qt::ElideMiddle, mountRect.width()));

        // QRect::bottom() is top + height - 1, so adding 5 gives the 4 pixel gap counted in
        // heightFor.
        const QRectF bar(area.left(), textLine.bottom() + 5, area.width(), barHeight);
        QColor track = secondary;
        track.setAlphaF(0.25);
        painter->setPen(Qt::NoPen);
        painter->setBrush(track);
        painter->drawRoundedRect(bar, 4, 4);
        const double fraction = std::clamp(index.data(VolumeListModel::fractionRole).toDouble(), 0.0, 1.0);
        const auto level = static_cast<UsageLevel>(index.data(VolumeListModel::levelRole).toInt());
        if (fraction > 0 && level != UsageLevel::missing) {
            // Below the warning threshold a volume shows in the accent, not in green.
            painter->setBrush(level == UsageLevel::normal ? brandAccent.current() : usageLevelColor(level));
            // At least as wide as it is high, so the rounded ends keep their shape: 1% of a 300
            // pixel bar would be 3 pixels and is drawn as 8.
            painter->drawRoundedRect(QRectF(bar.left(), bar.top(), std::max(fraction * bar.width(), bar.height()), bar.height()),
                                     4, 4);
        }
        painter->restore();
    }
};

} // namespace

QColor usageLevelColor(UsageLevel level)
{
    switch (level) {
    case UsageLevel::critical: return EditorColors::red.current();
    case UsageLevel::warning: return EditorColors::orange.current();
    case UsageLevel::normal: return EditorColors::green.current();
    case UsageLevel::missing: return secondaryText.current();
    }
    // Reached only by a value outside the enum, such as one cast from an int.
    return secondaryText.current();
}

// MARK: model

VolumeListModel::VolumeListModel(QObject *parent) : QAbstractListModel(parent) {}

void VolumeListModel::setVolumes(std::vector<VolumeContent> volumes)
{
    if (volumes.size() != m_volumes.size()) {
        beginResetModel();
        m_volumes = std::move(volumes);
        endResetModel();
        return;
    }
    // Starts past the last row, which doubles as the mark for no change. With changes in rows 1
    // and 3 of 5 the span is 1 to 3, row 2 included; with none it stays 5 and no signal goes out.
    std::size_t first = m_volumes.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        if (volumes[i] == m_volumes[i])
            continue;
        first = std::min(first, i);
        last = i;
    }
    // Stored before the signal, since its receivers may call data() at once.
    m_volumes = std::move(volumes);
    if (first < m_volumes.size())
        emit dataChanged(index(int(first)), index(int(last)));
}

int VolumeListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(std::min<std::size_t>(m_volumes.size(), INT_MAX));
}

QVariant VolumeListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= m_volumes.size())
        return {};
    const VolumeContent &volume = m_volumes[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole: return volume.mountPoint;
    case spaceTextRole: return volume.spaceText;
    case fractionRole: return volume.fraction;
    case levelRole: return int(volume.level);
    default: return {};
    }
}

// MARK: view

VolumeListView::VolumeListView(QWidget *parent) : QListView(parent)
{
    setObjectName(QStringLiteral("host.overview.volumeList"));
    // setItemDelegate does not take ownership; the view as parent does.
    setItemDelegate(new VolumeDelegate(this));
    // One height for every row: the view lays out only what it shows.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
}

int VolumeListView::rowHeight() const
{
    return VolumeDelegate::heightFor(font());
}

QSize VolumeListView::sizeHint() const
{
    // With rows of 39 pixels, 3 volumes give 117 and 20 give 8 * 39 = 312, the rest being
    // scrolled. Without a model or rows the height is 0.
    const int rows = model() ? std::min(model()->rowCount(), firstScreenRows) : 0;
    return {QListView::sizeHint().width(), rows * rowHeight()};
}

void VolumeListView::fitRows()
{
    const int height = sizeHint().height();
    // The minimum is compared too, because a layout may have given the view this height without it
    // being fixed.
    if (this->height() != height || minimumHeight() != height)
        setFixedHeight(height);
}

void VolumeListView::changeEvent(QEvent *event)
{
    QListView::changeEvent(event);
    // The row height comes from the font, so the fixed height has to follow it.
    if (event->type() == QEvent::FontChange)
        fitRows();
}

} // namespace pelmar::app
