// Completion list window and its row drawing.
#include "app/editor/completion_popup.h"

#include <QFontDatabase>
#include <QListView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "app/editor/completion_controller.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

const ColorPair &badgeColour(CompletionCandidate::Kind kind)
{
    using Kind = CompletionCandidate::Kind;
    switch (kind) {
    case Kind::column: return EditorColors::green;
    case Kind::table:
    case Kind::view: return EditorColors::cyan;
    case Kind::alias: return EditorColors::yellow;
    case Kind::schema: return EditorColors::orange;
    case Kind::function: return EditorColors::purple;
    case Kind::keyword: return EditorColors::pink;
    case Kind::snippet: return EditorColors::comment;
    }
    return EditorColors::comment;
}

class CompletionRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return {CompletionController::popupWidth, CompletionController::rowHeight};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const bool dark = darkAppearanceInUse();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect row = option.rect;
        if (option.state & QStyle::State_Selected)
            painter->fillRect(row.adjusted(4, 0, -4, 0), EditorColors::selection.resolve(dark));
        const auto kind = static_cast<CompletionCandidate::Kind>(index.data(CompletionListModel::KindRole).toInt());
        const QColor colour = badgeColour(kind).resolve(dark);
        const QRect badge(row.left() + 8, row.top() + (row.height() - 15) / 2, 16, 15);
        QColor fill = colour;
        fill.setAlphaF(0.16f);
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(badge, 3, 3);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSize(10);
        mono.setBold(true);
        painter->setFont(mono);
        painter->setPen(colour);
        painter->drawText(badge, Qt::AlignCenter, index.data(CompletionListModel::BadgeRole).toString());

        const QString detail = index.data(CompletionListModel::DetailRole).toString();
        QFont detailFont = option.font;
        detailFont.setPointSize(11);
        mono.setBold(false);
        mono.setPointSize(12);
        painter->setFont(mono);
        const QFontMetrics nameMetrics = painter->fontMetrics();
        const int nameLeft = badge.right() + 8;
        const int available = row.right() - 10 - nameLeft;
        const QString name = index.data(Qt::DisplayRole).toString();
        // The name keeps its room first; the detail gives way and loses its beginning.
        const int nameWidth = std::min(nameMetrics.horizontalAdvance(name) + 2, available);
        const int detailWidth = std::max(0, available - nameWidth - 10);
        painter->setPen(EditorColors::foreground.resolve(dark));
        painter->drawText(QRect(nameLeft, row.top(), nameWidth, row.height()), Qt::AlignVCenter | Qt::AlignLeft,
                          nameMetrics.elidedText(name, Qt::ElideRight, nameWidth));
        if (!detail.isEmpty() && detailWidth > 0) {
            painter->setFont(detailFont);
            const QFontMetrics detailMetrics = painter->fontMetrics();
            painter->setPen(secondaryText.resolve(dark));
            painter->drawText(QRect(row.right() - 10 - detailWidth, row.top(), detailWidth, row.height()),
                              Qt::AlignVCenter | Qt::AlignRight,
                              detailMetrics.elidedText(detail, Qt::ElideLeft, detailWidth));
        }
        painter->restore();
    }
};

} // namespace

CompletionPopup::CompletionPopup(CompletionController &controller, QWidget *editor)
    : QFrame(editor, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus), m_controller(controller),
      m_list(new QListView(this))
{
    setObjectName(QStringLiteral("editor.completion"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    auto *layout = new QVBoxLayout(this);
    // 4 px above and below the rows, the 1 px border included.
    layout->setContentsMargins(1, 3, 1, 3);
    m_list->setObjectName(QStringLiteral("editor.completion.list"));
    m_list->setModel(&controller.list());
    m_list->setItemDelegate(new CompletionRowDelegate(m_list));
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setUniformItemSizes(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    layout->addWidget(m_list);

    connect(&controller.list(), &CompletionListModel::selectedRowChanged, this, [this](int row) {
        const QModelIndex index = m_controller.list().index(row, 0);
        m_list->setCurrentIndex(index);
        if (index.isValid())
            m_list->scrollTo(index);
    });
    connect(m_list, &QListView::clicked, this,
            [this](const QModelIndex &index) { m_controller.list().select(index.row()); });
    connect(m_list, &QListView::doubleClicked, this, [this](const QModelIndex &index) {
        m_controller.list().select(index.row());
        m_controller.acceptCompletion();
    });
    connect(&controller, &CompletionController::geometryChanged, this,
            [this](const QRect &geometry) { setGeometry(geometry); });
    connect(&controller, &CompletionController::visibilityChanged, this, [this](bool visible) {
        if (visible) {
            applyAppearance();
            setGeometry(m_controller.popupGeometry());
            show();
            raise();
        } else {
            hide();
        }
    });
}

void CompletionPopup::applyAppearance()
{
    const bool dark = darkAppearanceInUse();
    const QString sheet =
        QStringLiteral("QFrame#editor\\.completion { background: %1; border: 1px solid %2; border-radius: 8px; }")
            .arg(EditorColors::background.resolve(dark).name(), EditorColors::selection.resolve(dark).name());
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
}

} // namespace pelmar::app
