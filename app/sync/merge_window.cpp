// The merge window's widgets.
#include "app/sync/merge_window.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/sync/merge_window_model.h"

namespace pelmar::app {

namespace {

using Choice = SyncMerge::Choice;

QLabel *secondary(const QString &text, QWidget *parent, bool plain = false)
{
    QLabel *label = plain ? plainLabel(text, parent) : new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    return label;
}

QLabel *sectionHeader(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// The pair's name after the symbol of its kind (a server or a database).
QWidget *nameLabel(const SyncMerge::Pair &pair, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *symbol = new QLabel(row);
    const QString icon = pair.kind == SyncMerge::Kind::host ? QStringLiteral("network-server")
                                                            : QStringLiteral("drive-harddisk");
    symbol->setPixmap(tintedIcon(icon, row->palette().color(QPalette::WindowText)).pixmap(16, 16));
    layout->addWidget(symbol);
    QLabel *label = plainLabel(qText(pair.name), row);
    label->setObjectName(QStringLiteral("syncMerge.name"));
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    layout->addWidget(label, 1);
    return row;
}

QString namesText(const std::vector<std::string> &names)
{
    if (names.empty())
        return QStringLiteral("—");
    QStringList list;
    for (const std::string &name : names)
        list << qText(name);
    return list.join(QStringLiteral(", "));
}

QString choiceKey(Choice choice)
{
    return QString::fromLatin1(SyncMerge::rawValue(choice).data());
}

} // namespace

SyncMergeWindow::SyncMergeWindow(SyncMergeModel *model, QWidget *parent) : QWidget(parent), m_model(model)
{
    m_model->setParent(this);
    setObjectName(QStringLiteral("syncMerge"));
    setWindowTitle(SyncMergeModel::title());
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

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("syncMerge.form"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    layout->addWidget(m_scroll, 1);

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

    connect(cancel, &QPushButton::clicked, this, [this] {
        m_model->cancel();
        close();
    });
    connect(m_commit, &QPushButton::clicked, this, [this] {
        if (!m_model->canCommit())
            return;
        m_model->commit();
        close();
    });
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, cancel, &QPushButton::click);
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *enter = new QShortcut(QKeySequence(key), this);
        connect(enter, &QShortcut::activated, m_commit, &QPushButton::click);
    }

    connect(m_model, &SyncMergeModel::answersChanged, this, &SyncMergeWindow::refresh);
    // The clicked button may belong to the rows that go: rebuild after its signal has returned.
    connect(m_model, &SyncMergeModel::pairsChanged, this, [this] { QTimer::singleShot(0, this, &SyncMergeWindow::rebuild); });
    rebuild();
}

void SyncMergeWindow::rebuild()
{
    const int scrolled = m_scroll->widget() ? m_scroll->verticalScrollBar()->value() : 0;
    m_content = new QWidget;
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(20, 8, 20, 8);
    layout->setSpacing(10);

    const std::vector<SyncMerge::Pair> questions = m_model->questions();
    if (!questions.empty()) {
        layout->addWidget(sectionHeader(tr("Stesso indirizzo, utente diverso"), m_content));
        for (std::size_t index = 0; index < questions.size(); ++index) {
            const SyncMerge::Pair &pair = questions[index];
            layout->addWidget(nameLabel(pair, m_content));
            auto *group = new QButtonGroup(m_content);
            group->setObjectName(QStringLiteral("syncMerge.question.") + qText(pair.id));
            const std::pair<Choice, QString> options[] = {
                {Choice::local, tr("Questo computer: ") + qText(pair.localAddress)},
                {Choice::remote, tr("Cloud: ") + qText(pair.remoteAddress)},
                {Choice::both, tr("Tienili entrambi")},
            };
            for (const auto &[choice, text] : options) {
                // Addresses come from the two libraries: shown as they are, never as mnemonics.
                auto *button = new QRadioButton(mnemonicSafe(text), m_content);
                button->setObjectName(QStringLiteral("syncMerge.question.%1.%2").arg(index).arg(choiceKey(choice)));
                button->setProperty("choice", choiceKey(choice));
                group->addButton(button);
                layout->addWidget(button);
                connect(button, &QRadioButton::clicked, this,
                        [this, id = pair.id, choice] { m_model->answer(id, choice); });
            }
        }
        layout->addWidget(secondary(tr("Scegli quale utente è giusto, oppure tienili entrambi come voci separate."),
                                    m_content));
    }

    const std::vector<SyncMerge::Pair> differences = m_model->differences();
    if (!differences.empty()) {
        auto *row = new QHBoxLayout;
        row->addWidget(sectionHeader(tr("Stessa voce, impostazioni diverse"), m_content));
        row->addStretch(1);
        auto *all = new QToolButton(m_content);
        all->setObjectName(QStringLiteral("syncMerge.chooseAll"));
        all->setText(tr("Scegli per tutte"));
        all->setAutoRaise(true);
        all->setPopupMode(QToolButton::InstantPopup);
        all->setFocusPolicy(Qt::NoFocus);
        auto *menu = new QMenu(all);
        QAction *allLocal = menu->addAction(tr("Tutte da questo computer"));
        allLocal->setObjectName(QStringLiteral("syncMerge.chooseAll.local"));
        QAction *allRemote = menu->addAction(tr("Tutte dal cloud"));
        allRemote->setObjectName(QStringLiteral("syncMerge.chooseAll.remote"));
        connect(allLocal, &QAction::triggered, this, [this] { m_model->answerAllDifferences(Choice::local); });
        connect(allRemote, &QAction::triggered, this, [this] { m_model->answerAllDifferences(Choice::remote); });
        all->setMenu(menu);
        row->addWidget(all);
        layout->addLayout(row);
        for (std::size_t index = 0; index < differences.size(); ++index) {
            const SyncMerge::Pair &pair = differences[index];
            auto *top = new QHBoxLayout;
            top->addWidget(nameLabel(pair, m_content), 1);
            auto *group = new QButtonGroup(m_content);
            group->setObjectName(QStringLiteral("syncMerge.difference.") + qText(pair.id));
            for (const auto &[choice, text] : {std::pair{Choice::local, tr("Questo computer")},
                                               std::pair{Choice::remote, tr("Cloud")}}) {
                auto *segment = new QPushButton(text, m_content);
                segment->setObjectName(QStringLiteral("syncMerge.difference.%1.%2").arg(index).arg(choiceKey(choice)));
                segment->setProperty("choice", choiceKey(choice));
                segment->setCheckable(true);
                segment->setAutoDefault(false);
                // The kept side must read at a glance in both appearances.
                segment->setStyleSheet(QStringLiteral("QPushButton:checked { background: %1; color: %2; "
                                                      "border: 1px solid %1; border-radius: 3px; }")
                                           .arg(brandAccent.current().name(), darkAppearanceInUse()
                                                                                  ? QStringLiteral("#1F1F1F")
                                                                                  : QStringLiteral("#FFFFFF")));
                segment->setMinimumWidth(segment->fontMetrics().horizontalAdvance(text) + 24);
                group->addButton(segment);
                top->addWidget(segment);
                connect(segment, &QPushButton::clicked, this,
                        [this, id = pair.id, choice] { m_model->answer(id, choice); });
            }
            layout->addLayout(top);
            auto *grid = new QGridLayout;
            grid->setHorizontalSpacing(14);
            grid->setVerticalSpacing(3);
            grid->addWidget(secondary(tr("Questo computer"), m_content), 0, 1);
            grid->addWidget(secondary(tr("Cloud"), m_content), 0, 2);
            for (std::size_t line = 0; line < pair.differences.size(); ++line) {
                const SyncMerge::Difference &difference = pair.differences[line];
                const int gridRow = static_cast<int>(line) + 1;
                grid->addWidget(secondary(tr(difference.field.c_str()), m_content), gridRow, 0);
                QLabel *local = plainLabel(qText(difference.local), m_content);
                QLabel *remote = plainLabel(qText(difference.remote), m_content);
                local->setObjectName(QStringLiteral("syncMerge.value.%1.%2.local").arg(index).arg(line));
                remote->setObjectName(QStringLiteral("syncMerge.value.%1.%2.remote").arg(index).arg(line));
                local->setProperty("pairID", qText(pair.id));
                remote->setProperty("pairID", qText(pair.id));
                local->setProperty("side", QStringLiteral("local"));
                remote->setProperty("side", QStringLiteral("remote"));
                for (QLabel *value : {local, remote}) {
                    value->setWordWrap(true);
                    value->setMaximumHeight(value->fontMetrics().lineSpacing() * 2 + 2);
                }
                grid->addWidget(local, gridRow, 1);
                grid->addWidget(remote, gridRow, 2);
            }
            grid->setColumnStretch(1, 1);
            grid->setColumnStretch(2, 1);
            layout->addLayout(grid);
        }
    }

    layout->addWidget(sectionHeader(tr("Senza domande"), m_content));
    const SyncMerge::Additions additions = m_model->additions();
    const std::pair<QString, const std::vector<std::string> *> rows[] = {
        {tr("Dal cloud a questo computer"), &additions.fromICloud},
        {tr("Da questo computer al cloud"), &additions.fromThisMac},
        {tr("Uguali, unite in una voce"), &additions.identical},
    };
    auto *additionsGrid = new QGridLayout;
    additionsGrid->setHorizontalSpacing(14);
    int additionRow = 0;
    for (const auto &[title, names] : rows) {
        additionsGrid->addWidget(new QLabel(title, m_content), additionRow, 0, Qt::AlignTop);
        QLabel *list = plainLabel(namesText(*names), m_content);
        list->setObjectName(QStringLiteral("syncMerge.additions.%1").arg(additionRow));
        list->setWordWrap(true);
        additionsGrid->addWidget(list, additionRow, 1);
        ++additionRow;
    }
    additionsGrid->setColumnStretch(1, 1);
    layout->addLayout(additionsGrid);
    layout->addWidget(secondary(tr("Le password restano nel portachiavi di questo computer e seguono la voce che "
                                   "tieni. Le preferenze arrivano dal cloud. Gruppi, cartelle e query salvate si "
                                   "uniscono per nome; le query diverse restano entrambe."),
                                m_content));
    layout->addStretch(1);

    m_scroll->setWidget(m_content); // the old rows go with their widget
    m_scroll->verticalScrollBar()->setValue(scrolled);
    refresh();
}

void SyncMergeWindow::refresh()
{
    const bool canCommit = m_model->canCommit();
    m_commit->setEnabled(canCommit);
    m_hint->setVisible(!m_model->isFinished() && !canCommit);
    const QColor accent = brandAccent.current();
    m_commit->setStyleSheet(canCommit ? QStringLiteral("QPushButton { background: %1; color: white; }").arg(accent.name())
                                      : QString());
    if (!m_content)
        return;
    std::map<std::string, std::optional<Choice>> shown;
    for (const SyncMerge::Pair &pair : m_model->questions())
        shown[pair.id] = m_model->questionChoice(pair);
    for (const SyncMerge::Pair &pair : m_model->differences())
        shown[pair.id] = m_model->differenceChoice(pair);
    for (QButtonGroup *group : m_content->findChildren<QButtonGroup *>()) {
        const QString name = group->objectName();
        const std::string id = name.mid(name.indexOf(QLatin1Char('.'), QStringLiteral("syncMerge.").size()) + 1).toStdString();
        const auto found = shown.find(id);
        const QString checked = found != shown.end() && found->second ? choiceKey(found->second.value()) : QString();
        // No answer: no option is checked, which an exclusive group cannot show.
        group->setExclusive(false);
        for (QAbstractButton *button : group->buttons())
            button->setChecked(!checked.isEmpty() && button->property("choice").toString() == checked);
        group->setExclusive(true);
    }
    const QString primary = palette().color(QPalette::WindowText).name();
    const QString muted = secondaryText.current().name();
    for (QLabel *value : m_content->findChildren<QLabel *>()) {
        const QString pairID = value->property("pairID").toString();
        if (pairID.isEmpty())
            continue;
        const auto found = shown.find(pairID.toStdString());
        const bool chosen = found != shown.end() && found->second &&
                            choiceKey(*found->second) == value->property("side").toString();
        value->setStyleSheet(chosen ? QStringLiteral("color: %1; font-weight: 600;").arg(primary)
                                    : QStringLiteral("color: %1;").arg(muted));
    }
}

void SyncMergeWindow::closeEvent(QCloseEvent *event)
{
    // Closing is giving up the merge, unless "Unisci" already ended it.
    m_model->cancel();
    QWidget::closeEvent(event);
}

void SyncMergeWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        refresh();
}

} // namespace pelmar::app
