// The merge window's widgets.
#include "app/sync/merge_window.h"

#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QListView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/theme.h"
#include "app/sync/merge_row_delegate.h"
#include "app/sync/merge_window_model.h"

namespace pelmar::app {

namespace {

using Choice = SyncMerge::Choice;

// Builds the merge window around a model that it takes over, and keeps the buttons and the hint in
// step with it. Clicks reach the rows through the delegate and keys through eventFilter; both end
// in the rows' setData. The model then reports back with answersChanged or pairsChanged, and
// refresh decides again whether the merge can be committed. Cancelling, committing and closing all
// pass through closeEvent, which cancels the model, so a commit has to come before the close.
QLabel *secondary(const QString &text, QWidget *parent, bool plain = false)
{
    QLabel *label = plain ? plainLabel(text, parent) : new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    return label;
}

// The raw text that setData expects for ChoiceRole, the same form the delegate sends for a click.
QString choiceKey(Choice choice)
{
    return QString::fromLatin1(SyncMerge::rawValue(choice).data());
}

} // namespace

// The model must not be null, and from here on the window owns it: it is deleted with the window,
// so the caller must not delete it.
SyncMergeWindow::SyncMergeWindow(SyncMergeModel *model, QWidget *parent) : QWidget(parent), m_model(model)
{
    m_model->setParent(this);
    setObjectName(QStringLiteral("syncMerge"));
    setWindowTitle(SyncMergeModel::title());
    // The size is fixed, so the width of the rows varies only with the scroll bar.
    setFixedSize(640, 600);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(20, 20, 20, 8);
    headerLayout->setSpacing(14);
    auto *icon = new QLabel(QStringLiteral("☁"), header);
    QFont iconFont = icon->font();
    iconFont.setPointSize(24);
    icon->setFont(iconFont);
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(brandAccent.current().name()));
    icon->setAlignment(Qt::AlignTop);
    headerLayout->addWidget(icon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *title = new QLabel(SyncMergeModel::title(), header);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    texts->addWidget(title);
    texts->addWidget(secondary(SyncMergeModel::introduction(), header));
    headerLayout->addLayout(texts, 1);
    layout->addWidget(header);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(20, 0, 20, 0);
    bar->addStretch(1);
    m_chooseAll = new QToolButton(this);
    m_chooseAll->setObjectName(QStringLiteral("syncMerge.chooseAll"));
    m_chooseAll->setText(tr("Scegli per tutte"));
    m_chooseAll->setAutoRaise(true);
    m_chooseAll->setPopupMode(QToolButton::InstantPopup);
    // Without focus the button leaves the list as the target of the keys, so the current row stays
    // ready to be answered after a choice from the menu.
    m_chooseAll->setFocusPolicy(Qt::NoFocus);
    auto *menu = new QMenu(m_chooseAll);
    QAction *allLocal = menu->addAction(tr("Tutte da questo computer"));
    allLocal->setObjectName(QStringLiteral("syncMerge.chooseAll.local"));
    QAction *allRemote = menu->addAction(tr("Tutte dal cloud"));
    allRemote->setObjectName(QStringLiteral("syncMerge.chooseAll.remote"));
    connect(allLocal, &QAction::triggered, this, [this] { m_model->answerAllDifferences(Choice::local); });
    connect(allRemote, &QAction::triggered, this, [this] { m_model->answerAllDifferences(Choice::remote); });
    m_chooseAll->setMenu(menu);
    bar->addWidget(m_chooseAll);
    layout->addLayout(bar);

    // One painted row per item: thousands of pairs cost only the rows on screen.
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("syncMerge.form"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // No row is ever selected, but the current index still moves with the arrow keys and clicks;
    // eventFilter answers that row.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Row heights depend on the viewport's width, so the list must lay its rows out again when
    // that changes.
    m_list->setResizeMode(QListView::Adjust);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setMouseTracking(false);
    // The view does not take ownership of a delegate set on it; being its child is what frees this
    // one.
    m_delegate = new SyncMergeRowDelegate(m_list);
    m_list->setItemDelegate(m_delegate);
    // setModel takes no ownership either: the rows stay with the merge model.
    m_list->setModel(&m_model->rows());
    // The filter sees a key before the list does, which would otherwise take digits as the start
    // of a search by typing.
    m_list->installEventFilter(this);
    layout->addWidget(m_list, 1);

    auto *footer = new QWidget(this);
    auto *footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(20, 8, 20, 16);
    m_hint = secondary(SyncMergeModel::unansweredHint(), footer);
    m_hint->setObjectName(QStringLiteral("syncMerge.hint"));
    footerLayout->addWidget(m_hint, 1);
    auto *cancel = new QPushButton(tr("Annulla"), footer);
    cancel->setObjectName(QStringLiteral("syncMerge.cancel"));
    footerLayout->addWidget(cancel);
    m_commit = new QPushButton(tr("Unisci"), footer);
    m_commit->setObjectName(QStringLiteral("syncMerge.commit"));
    m_commit->setDefault(true);
    m_commit->setAutoDefault(true);
    footerLayout->addWidget(m_commit);
    layout->addWidget(footer);

    // close() leads to closeEvent, so cancel runs twice on this path and the model has to accept
    // the second call.
    connect(cancel, &QPushButton::clicked, this, [this] {
        m_model->cancel();
        close();
    });
    // The commit must come before close(), because closeEvent cancels whatever is still open.
    connect(m_commit, &QPushButton::clicked, this, [this] {
        if (!m_model->canCommit())
            return;
        m_model->commit();
        close();
    });
    // This is a plain QWidget, without a QDialog's handling of Escape and Enter, so shortcuts
    // supply it. They go through click(), which does nothing on a disabled button: Enter has no
    // effect until the merge can be committed.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, cancel, &QPushButton::click);
    // Return is the main key and Enter the one on the keypad; Qt treats them as two keys.
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *enter = new QShortcut(QKeySequence(key), this);
        connect(enter, &QShortcut::activated, m_commit, &QPushButton::click);
    }

    connect(m_model, &SyncMergeModel::answersChanged, this, &SyncMergeWindow::refresh);
    connect(m_model, &SyncMergeModel::pairsChanged, this, &SyncMergeWindow::refresh);
    // The signals report later changes only, so the first state is set here.
    refresh();
}

// Derives everything from the model's present state, so it can run at any time and any number of
// times.
void SyncMergeWindow::refresh()
{
    const bool canCommit = m_model->canCommit();
    m_commit->setEnabled(canCommit);
    // The hint explains why the button is disabled, so it goes away once the merge is finished,
    // even though nothing can be committed then.
    m_hint->setVisible(!m_model->isFinished() && !canCommit);
    const QColor accent = brandAccent.current();
    m_commit->setStyleSheet(canCommit ? QStringLiteral("QPushButton { background: %1; color: white; }").arg(accent.name())
                                      : QString());
    // The menu answers differences only, so it is shown while their section has a header. The key
    // must match the one that header row is given, and the lookup uses the index rebuilt by apply,
    // so this has to run after the rows were applied.
    m_chooseAll->setVisible(m_model->rows().rowOf("header:differences") >= 0);
}

bool SyncMergeWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The keyboard's way to answer the row in focus: 1 this computer, 2 the cloud, 3 both (a
    // question only); Space opens or closes an addition list.
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const QModelIndex current = m_list->currentIndex();
        if (current.isValid()) {
            const auto kind = static_cast<SyncMergeRows::Kind>(current.data(SyncMergeRows::KindRole).toInt());
            std::optional<Choice> choice;
            // 1 and 2 are taken on any row; setData refuses them on headers, notes and additions,
            // and the key is consumed all the same. 3 on a row that is not a question sets no
            // choice and goes on to the list.
            if (key->key() == Qt::Key_1)
                choice = Choice::local;
            else if (key->key() == Qt::Key_2)
                choice = Choice::remote;
            else if (key->key() == Qt::Key_3 && kind == SyncMergeRows::Kind::question)
                choice = Choice::both;
            if (choice) {
                m_list->model()->setData(current, choiceKey(*choice), SyncMergeRows::ChoiceRole);
                return true;
            }
            if (key->key() == Qt::Key_Space && kind == SyncMergeRows::Kind::addition) {
                // The new value is the opposite of the state read from the row, so Space works as
                // a switch, as a click on the title does.
                m_list->model()->setData(current, !current.data(SyncMergeRows::ExpandedRole).toBool(),
                                         SyncMergeRows::ExpandedRole);
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Also reached from the title bar, where no button has told the model anything; without the call
// here the merge would stay open.
void SyncMergeWindow::closeEvent(QCloseEvent *event)
{
    // Closing is giving up the merge, unless "Unisci" already ended it.
    m_model->cancel();
    QWidget::closeEvent(event);
}

// The button's style sheet holds a colour fixed when it was written, so refresh writes it again.
// The rows fetch their colours while painting and only need a repaint.
void SyncMergeWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        refresh();
        m_list->viewport()->update();
    }
}

} // namespace pelmar::app
