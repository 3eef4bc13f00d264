// The terminal tabs: the tab list's rules, the tab buttons and the pane that keeps one live
// terminal per tab.
#include "app/server/terminal_tabs.h"

#include <QPointer>

#include <QEnterEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/elided_label.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/tab_keys.h"
#include "app/kit/task.h"
#include "app/kit/theme.h"
#include "app/kit/transfer_sheet_parts.h"
#include "app/library/library_symbols.h"
#include "app/terminal/terminal_view.h"
#include "app/terminal/vterm_library.h"

namespace pelmar::app {

// Keeps a list of terminal tabs and turns it into a strip of buttons and a stack of pages.
// TerminalTabList is plain data that holds at least one tab from its construction on; TerminalPane
// changes it and then calls sync(), which drops and makes pages by tab ID, fills the buttons by
// position and brings the current page to the front. An ID stands for one session, so restarting a
// tab gives it a new ID and with it a new page. Pages are made only once a command is set; until
// then a connecting page is shown. Closing a tab or the window goes through a question while a
// program runs in the foreground.
TerminalTabList::TerminalTabList()
{
    m_tabs.push_back({QUuid::createUuid(), 1, {}, false, {}});
}

std::optional<QUuid> TerminalTabList::currentID() const
{
    // Until a tab has been selected, the first one counts as current.
    if (m_selectedID)
        return m_selectedID;
    if (!m_tabs.empty())
        return m_tabs.front().id;
    return std::nullopt;
}

const TerminalTab *TerminalTabList::tab(const QUuid &id) const
{
    for (const auto &tab : m_tabs)
        if (tab.id == id)
            return &tab;
    return nullptr;
}

QString TerminalTabList::displayTitle(const TerminalTab &tab)
{
    if (!tab.title.isEmpty())
        return tab.title;
    return QObject::tr("Shell %1").arg(tab.number);
}

QUuid TerminalTabList::newTab()
{
    const QUuid id = QUuid::createUuid();
    // The counter only goes up, so the number of a closed tab is not given out again and two tabs
    // do not share a fallback title.
    m_tabs.push_back({id, m_nextNumber++, {}, false, {}});
    m_selectedID = id;
    return id;
}

void TerminalTabList::select(const QUuid &id)
{
    // The ID is taken unchecked: it has to belong to a tab in the list, as currentID() returns it
    // just as it is.
    m_selectedID = id;
}

void TerminalTabList::close(const QUuid &id)
{
    // The last tab stays, so the list does not become empty; the pane closes the window instead.
    if (m_tabs.size() < 2)
        return;
    const auto found = std::find_if(m_tabs.begin(), m_tabs.end(), [&](const TerminalTab &tab) { return tab.id == id; });
    if (found == m_tabs.end())
        return;
    // Read before the erase, as without a selection the current tab is the first one, and that
    // changes once an element is gone.
    const bool wasCurrent = currentID() == id;
    const auto index = std::size_t(found - m_tabs.begin());
    m_tabs.erase(found);
    // The right neighbour moves into the freed place; after the last tab it is the left one. With
    // A, B, C, closing B (index 1) selects C, and closing C (index 2) gives min(2, 1) = 1, which
    // is B. Closing a tab that is not current leaves the selection alone.
    if (wasCurrent)
        m_selectedID = m_tabs[std::min(index, m_tabs.size() - 1)].id;
}

std::optional<QUuid> TerminalTabList::restart(const QUuid &id)
{
    for (auto &tab : m_tabs) {
        if (tab.id != id)
            continue;
        // The tab keeps its place and number but loses title, ended mark and last words. The new
        // ID makes sync() drop the old page and build a fresh one, and late signals of the old
        // session find no tab to change.
        tab = {QUuid::createUuid(), tab.number, {}, false, {}};
        m_selectedID = tab.id;
        return tab.id;
    }
    return std::nullopt;
}

void TerminalTabList::setTitle(const QUuid &id, const QString &title)
{
    for (auto &tab : m_tabs)
        if (tab.id == id)
            tab.title = title;
}

void TerminalTabList::sessionEnded(const QUuid &id, const QString &lastWords)
{
    // Among several tabs an ended one simply goes, its last words with it. Only a sole tab stays,
    // marked as ended, so that its page can show those words and offer a new session.
    if (m_tabs.size() >= 2) {
        close(id);
        return;
    }
    for (auto &tab : m_tabs)
        if (tab.id == id) {
            tab.ended = true;
            tab.lastWords = lastWords;
        }
}

namespace {

// The last lines of an ended screen, bounded, as the ended page shows them.
QString lastWordsOf(const QString &screen)
{
    constexpr int lineLimit = 8;
    constexpr int widthLimit = 200;
    QStringList kept;
    const QStringList lines = screen.split(u'\n');
    for (auto line = lines.crbegin(); line != lines.crend() && kept.size() < lineLimit; ++line) {
        QString shown;
        // Control and format characters are left out, among them the marks that change text
        // direction, so the lines read in the label as they are stored.
        for (const QChar c : *line)
            if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format)
                shown += c;
        shown = shown.trimmed();
        if (shown.isEmpty() && kept.isEmpty())
            continue;
        if (shown.size() > widthLimit)
            shown = shown.left(widthLimit) + QStringLiteral("\u2026");
        kept.prepend(shown);
    }
    // Each line is trimmed already; this takes off blank lines left at the top.
    return kept.join(u'\n').trimmed();
}

} // namespace

// Closes without a question and reports false when the only tab has to stay. The pane's method of
// the same name is the one that asks.
bool TerminalTabList::closeCurrent()
{
    const auto current = currentID();
    if (m_tabs.size() < 2 || !current)
        return false;
    close(*current);
    return true;
}

namespace {

// The layer behind a tab's terminal or ended screen, in the editor's background colour.
class TerminalLayer : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The colour is looked up at each paint, so a change of theme shows with the next repaint.
        painter.fillRect(rect(), EditorColors::background.current());
    }
};

// The "terminal" symbol at a given size, in the muted text colour.
class TerminalSymbol : public QWidget {
public:
    TerminalSymbol(int size, QWidget *parent = nullptr) : QWidget(parent) { setFixedSize(size, size); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintSymbol(painter, QRectF(rect()), QStringLiteral("terminal"), secondaryText.current());
    }
};

} // namespace

TerminalTabButton::TerminalTabButton(QWidget *parent) : QWidget(parent)
{
    setObjectName("terminal.tab");
    setAttribute(Qt::WA_Hover);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 10, 4);
    row->setSpacing(6);
    row->addWidget(new TerminalSymbol(12));
    m_title = new ElidedLabel;
    // A long title loses its middle, so both its start and its end stay readable within 200
    // points.
    m_title->setElideMode(Qt::ElideMiddle);
    m_title->setMaximumWidth(200);
    row->addWidget(m_title);
    m_close = new QToolButton;
    m_close->setObjectName("terminal.tabClose");
    m_close->setText(QStringLiteral("✕"));
    m_close->setAutoRaise(true);
    m_close->setFocusPolicy(Qt::NoFocus);
    m_close->setToolTip(tr("Chiudi terminale"));
    m_close->setFixedSize(16, 16);
    QFont closeFont = m_close->font();
    closeFont.setPixelSize(9);
    closeFont.setBold(true);
    m_close->setFont(closeFont);
    row->addWidget(m_close);
    connect(m_close, &QToolButton::clicked, this, &TerminalTabButton::closeRequested);
}

void TerminalTabButton::setState(const QString &title, bool selected, bool canClose)
{
    m_title->setText(title);
    m_selected = selected;
    m_canClose = canClose;
    // With a single tab the close button leaves the row altogether; with more it keeps its place
    // and only its sign fades in and out.
    m_close->setVisible(canClose);
    updateCloseVisibility();
    update();
}

QString TerminalTabButton::title() const
{
    return m_title->text();
}

void TerminalTabButton::updateCloseVisibility()
{
    // Hidden by transparency, not by leaving the row: the tab keeps its width under the pointer.
    auto palette = m_close->palette();
    QColor text = palette.color(QPalette::ButtonText);
    text.setAlphaF(m_hovering || m_selected ? 1.0 : 0.0);
    palette.setColor(QPalette::ButtonText, text);
    m_close->setPalette(palette);
    m_close->setEnabled(m_canClose);
}

void TerminalTabButton::paintEvent(QPaintEvent *)
{
    if (!m_selected && !m_hovering)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = m_selected ? EditorColors::selection.current() : EditorColors::foreground.current();
    // The chosen tab gets a strong tint of the selection colour, one merely under the pointer a
    // faint tint of the text colour; a tab that is neither returned above and stays unpainted.
    fill.setAlphaF(m_selected ? 0.35 : 0.06);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(path, fill);
}

void TerminalTabButton::mousePressEvent(QMouseEvent *event)
{
    // Selects on the press, not on the release. A click on the close button is handled by that
    // button and asks for closing instead.
    if (event->button() == Qt::LeftButton)
        emit selectRequested();
}

void TerminalTabButton::enterEvent(QEnterEvent *)
{
    m_hovering = true;
    updateCloseVisibility();
    update();
}

void TerminalTabButton::leaveEvent(QEvent *)
{
    m_hovering = false;
    updateCloseVisibility();
    update();
}

TerminalPane::TerminalPane(QWidget *parent) : QWidget(parent)
{
    setObjectName("terminal.pane");
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *bar = new QWidget;
    bar->setFixedHeight(32);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(0, 0, 8, 0);
    barRow->setSpacing(4);
    auto *scroll = m_stripScroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The strip has no scroll bars; sync() scrolls it so that the chosen tab is in sight.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    m_strip = new QWidget;
    m_strip->setAutoFillBackground(false);
    m_stripRow = new QHBoxLayout(m_strip);
    m_stripRow->setContentsMargins(8, 0, 8, 0);
    m_stripRow->setSpacing(4);
    // The stretch stays last: sync() inserts each new button at the index equal to the number of
    // buttons, which is just before it, and so the tabs stay packed to the left.
    m_stripRow->addStretch();
    scroll->setWidget(m_strip);
    barRow->addWidget(scroll, 1);
    m_newTab = new QToolButton;
    m_newTab->setObjectName("terminal.newTab");
    m_newTab->setText(QStringLiteral("+"));
    m_newTab->setAutoRaise(true);
    m_newTab->setFocusPolicy(Qt::NoFocus);
    m_newTab->setFixedSize(22, 22);
    m_newTab->setToolTip(tr("Nuovo terminale (Ctrl+Maiusc+T)"));
    connect(m_newTab, &QToolButton::clicked, this, &TerminalPane::newTab);
    barRow->addWidget(m_newTab);
    column->addWidget(bar);

    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    divider->setForegroundRole(QPalette::Mid);
    column->addWidget(divider);

    m_area = new QStackedWidget;
    m_connecting = new QWidget;
    auto *connectingColumn = new QVBoxLayout(m_connecting);
    connectingColumn->addStretch();
    auto *spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setFixedSize(48, 10);
    spinner->setTextVisible(false);
    connectingColumn->addWidget(spinner, 0, Qt::AlignHCenter);
    auto *connectingLabel = new QLabel(tr("Connessione…"));
    connectingLabel->setObjectName("terminal.connecting");
    connectingColumn->addWidget(connectingLabel, 0, Qt::AlignHCenter);
    connectingColumn->addStretch();
    m_area->addWidget(m_connecting);
    column->addWidget(m_area, 1);

    // The pane's own keys, claimed before any menu of the window could take them.
    auto *keys = new TabKeys(*this);
    keys->add(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T), [this] { newTab(); });
    keys->add(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W), [this] { closeCurrent(); });
    // Needs the strip, the stack and the connecting page built above. With no command yet it makes
    // the first tab's button and leaves the connecting page in front.
    sync();
}

// The pages go here, while the tab list and the layers still exist; left to the base class they
// would outlive the members that their signal handlers use.
TerminalPane::~TerminalPane()
{
    // Every tab's program is hung up and reaped with its terminal.
    for (auto &[id, layer] : m_layers)
        delete layer.page;
}

void TerminalPane::setCommand(const std::optional<TerminalCommand> &command)
{
    // The first command wins: an empty one keeps the connecting page, and a later one is ignored.
    // A fresh command for further sessions comes in through whenRenewed().
    if (m_command || !command)
        return;
    m_command = command;
    sync();
    focusCurrent();
}

void TerminalPane::loadCommand(std::function<std::optional<TerminalCommand>()> load)
{
    // A load that brings no command leaves the pane connecting, as setCommand() ignores an empty
    // value, and another load can still bring one.
    runTask(this, std::move(load), [this](std::optional<TerminalCommand> command) { setCommand(command); });
}

void TerminalPane::setActive(bool active)
{
    if (active == m_active)
        return;
    // An inactive pane leaves its terminals running; it takes no focus, opens or restarts no tab
    // and ignores the close key.
    m_active = active;
    updateEnabled();
    if (active)
        focusCurrent();
}

TerminalView *TerminalPane::view(const QUuid &id) const
{
    const auto found = m_layers.find(id);
    // Null also for a tab that has a page but no terminal, such as an ended one or one whose
    // terminal library could not be loaded.
    return found == m_layers.end() ? nullptr : found->second.view;
}

QPushButton *TerminalPane::restartButton(const QUuid &id) const
{
    const auto found = m_layers.find(id);
    return found == m_layers.end() ? nullptr : found->second.restart;
}

std::vector<TerminalTabButton *> TerminalPane::tabButtons() const
{
    return m_buttons;
}

// Runs `start` after asking for a fresh command, or at once when no renewal is set. The answer may
// come later, so `start` has to look up again whatever it relies on.
void TerminalPane::whenRenewed(std::function<void()> start)
{
    if (!m_renewal) {
        start();
        return;
    }
    // A request made while one is pending is dropped, not queued, so two quick clicks on "+" open
    // one tab.
    if (m_renewing)
        return;
    m_renewing = true;
    // The pane may be gone when the answer comes; the weak pointer then ends the matter without
    // running `start`.
    const QPointer<TerminalPane> self(this);
    m_renewal([self, start = std::move(start)](std::optional<TerminalCommand> command) {
        if (!self)
            return;
        self->m_renewing = false;
        // With no new command the former one stays, and the session is started with it all the
        // same.
        if (command)
            self->m_command = command;
        start();
    });
}

void TerminalPane::newTab()
{
    // Tested here too, as the key reaches this method without passing through the button's enabled
    // state.
    if (!m_active || !m_command)
        return;
    whenRenewed([this] {
        // The order counts: the list selects the new tab, sync() builds its page from the list,
        // and the focus then finds that page.
        m_tabs.newTab();
        sync();
        focusCurrent();
    });
}

void TerminalPane::closeCurrent()
{
    if (!m_active)
        return;
    const auto current = m_tabs.currentID();
    // With several tabs this closes one. With a single tab it closes the window around the pane,
    // whose close event passes through eventFilter() and so asks about running programs there.
    if (m_tabs.tabs().size() >= 2 && current) {
        closeTab(*current);
        return;
    }
    if (QWidget *top = window(); top && top != this)
        top->close();
}

void TerminalPane::closeTab(const QUuid &id)
{
    // While the question is open the session may end by itself. close() then finds no such ID, or
    // just one tab left, and changes nothing.
    askBeforeClosing({id}, [this, id] {
        m_tabs.close(id);
        sync();
        focusCurrent();
    });
}

std::vector<std::string> TerminalPane::runningPrograms(const std::vector<QUuid> &tabs) const
{
    std::vector<std::string> programs;
    for (const QUuid &id : tabs)
        if (TerminalView *running = view(id))
            if (auto program = running->session().process().foregroundProgram())
                programs.push_back(*program);
    return programs;
}

void TerminalPane::askBeforeClosing(const std::vector<QUuid> &tabs, std::function<void()> close)
{
    const std::vector<std::string> programs = runningPrograms(tabs);
    // With nothing running `close` is called before this method returns; otherwise it runs later,
    // from the box's answer, or not at all. It must not refer to the caller's locals.
    if (programs.empty()) {
        close();
        return;
    }
    // One question at a time: a second close while it is asked only waits for the answer.
    if (auto *asking = findChild<QMessageBox *>(QStringLiteral("terminal.closeQuestion"));
        asking && asking->isVisible())
        return;
    const QString message =
        programs.size() == 1
            ? tr("Nel terminale è ancora in esecuzione «%1».").arg(QString::fromStdString(programs.front()))
            : tr("Nei terminali sono ancora in esecuzione %1 programmi.").arg(countText(qint64(programs.size())));
    QMessageBox *box = plainMessageBox(QMessageBox::Warning, tr("Chiudere il terminale?"), message,
                                       tr("Chiudendo, il programma viene terminato."), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("terminal.closeQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton *cancel = box->addButton(tr("Annulla"), QMessageBox::RejectRole);
    QPushButton *confirm = box->addButton(tr("Chiudi"), QMessageBox::DestructiveRole);
    box->setDefaultButton(cancel);
    // The box still exists when this signal comes, so its clicked button can be read. Escape
    // stands for "Annulla", and `close` is then not called.
    connect(box, &QMessageBox::finished, this, [box, confirm, close = std::move(close)] {
        if (box->clickedButton() == confirm)
            close();
    });
    box->open();
}

bool TerminalPane::windowMayClose()
{
    // Set once the user has agreed: the window is closed a second time from the answer, and that
    // second pass gets through here without another question.
    if (m_closeConfirmed)
        return true;
    std::vector<QUuid> all;
    for (const auto &tab : m_tabs.tabs())
        all.push_back(tab.id);
    // Has to come before askBeforeClosing(), which would run its callback at once with no programs
    // and close the window from inside its own close event.
    if (runningPrograms(all).empty())
        return true;
    askBeforeClosing(all, [this] {
        m_closeConfirmed = true;
        if (QWidget *top = window())
            top->close();
    });
    // The present close is refused in any case; a yes to the question starts a new one.
    return false;
}

void TerminalPane::closeEvent(QCloseEvent *event)
{
    // For a pane that is a window of its own. Inside another window the event filter does this
    // work, as a closing window sends its event to itself and not to its children.
    if (!windowMayClose()) {
        event->ignore();
        return;
    }
    event->accept();
}

void TerminalPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window's own close passes here too, whatever window holds the pane.
    if (QWidget *top = window(); top != this && top != m_watchedWindow) {
        // The pane may have been moved to another window since it was last shown; the former one
        // must no longer ask it.
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = top;
        top->installEventFilter(this);
    }
}

bool TerminalPane::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watchedWindow && event->type() == QEvent::Close) {
        if (!windowMayClose()) {
            event->ignore();
            // Returning true keeps the event from the window, so its own close handling does not
            // run while the question is open.
            return true;
        }
        // Once the window is really gone from the screen (another part of it may still keep it
        // open), nothing keeps running in it.
        QTimer::singleShot(0, this, [this] {
            // Still on screen means that something else refused the close. The consent is taken
            // back, so the next close asks again, and the programs go on.
            if (m_watchedWindow && m_watchedWindow->isVisible()) {
                m_closeConfirmed = false;
                return;
            }
            for (auto &[id, layer] : m_layers)
                if (layer.view)
                    layer.view->session().hangUp();
        });
    }
    return QWidget::eventFilter(watched, event);
}

// Builds one of three pages: the ended notice with its restart button, an error text when the
// terminal library is missing, or a live terminal. m_command has to be set, as the live page
// starts it, and the tab must not have a layer yet, as the entry is overwritten at the end.
void TerminalPane::makeLayer(const TerminalTab &tab)
{
    Layer layer;
    layer.page = new TerminalLayer;
    auto *column = new QVBoxLayout(layer.page);
    if (tab.ended) {
        column->setContentsMargins(0, 0, 0, 0);
        column->addStretch();
        column->addWidget(new TerminalSymbol(40), 0, Qt::AlignHCenter);
        auto *label = new QLabel(tr("Sessione terminata"));
        label->setObjectName("terminal.ended");
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 1.25);
        font.setBold(true);
        label->setFont(font);
        column->addWidget(label, 0, Qt::AlignHCenter);
        if (!tab.lastWords.isEmpty()) {
            // What the screen said last stays readable: a failed connection ends with ssh's reason.
            auto *words = new QLabel(tab.lastWords);
            words->setObjectName("terminal.lastWords");
            words->setTextFormat(Qt::PlainText);
            words->setAlignment(Qt::AlignCenter);
            words->setWordWrap(true);
            words->setTextInteractionFlags(Qt::TextSelectableByMouse);
            words->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
            column->addWidget(words, 0, Qt::AlignHCenter);
        }
        layer.restart = new QPushButton(tr("Nuova sessione"));
        layer.restart->setObjectName("terminal.restart");
        layer.restart->setDefault(true);
        layer.restart->setStyleSheet(accentButtonStyle() + QStringLiteral(" QPushButton { padding: 4px 14px; }"));
        column->addWidget(layer.restart, 0, Qt::AlignHCenter);
        column->addStretch();
        // A copy of the ID, as the tab reference points into a list that may change before the
        // click.
        const QUuid id = tab.id;
        connect(layer.restart, &QPushButton::clicked, this, [this, id] {
            if (!m_active || m_tabs.currentID() != id)
                return;
            whenRenewed([this, id] {
                // The tab may have gone while the command was being renewed.
                if (!m_tabs.tab(id))
                    return;
                m_tabs.restart(id);
                sync();
                focusCurrent();
            });
        });
    } else if (const auto terminal = vtermLibrary(); !terminal) {
        // No screen to run the program in: the page says what to install.
        column->addStretch();
        auto *label = plainLabel(QString::fromStdString(terminal.error()));
        label->setObjectName("terminal.failure");
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        column->addWidget(label);
        column->addStretch();
    } else {
        column->setContentsMargins(8, 4, 0, 0);
        layer.view = new TerminalView;
        column->addWidget(layer.view);
        const QUuid id = tab.id;
        connect(layer.view, &TerminalView::titleChanged, this, [this, id](const QString &title) {
            m_tabs.setTitle(id, title);
            sync();
        });
        // Queued: the ended session's view may be let go, and it is still sending the signal.
        // Its screen's last lines are taken at once.
        auto lastWords = std::make_shared<QString>();
        // Runs directly during the signal, while the screen still holds its text. The queued
        // handler below runs later and reads the string the two share.
        connect(layer.view, &TerminalView::finished, this,
                [view = layer.view, lastWords] { *lastWords = lastWordsOf(view->screen().screenText()); });
        connect(
            layer.view, &TerminalView::finished, this,
            [this, id, lastWords] {
                // Read before sessionEnded(), which may remove the tab and move the selection.
                // Only the end of the current session moves the focus; one in the background
                // leaves it where it is.
                const bool wasCurrent = m_tabs.currentID() == id;
                m_tabs.sessionEnded(id, *lastWords);
                sync();
                if (wasCurrent)
                    focusCurrent();
            },
            Qt::QueuedConnection);
    }
    m_area->addWidget(layer.page);
    // Started once it has its place, so that the program starts at the terminal's real size.
    if (layer.view) {
        // The stack sizes only the page in front, and this one is not there yet. Giving it the
        // stack's size and running its layout at once sets the view's geometry before start()
        // reads it.
        layer.page->resize(m_area->size());
        layer.page->layout()->activate();
        layer.view->start(*m_command);
    }
    m_layers[tab.id] = layer;
}

void TerminalPane::dropLayer(const QUuid &id)
{
    const auto found = m_layers.find(id);
    if (found == m_layers.end())
        return;
    m_area->removeWidget(found->second.page);
    // Taking a page out of the stack leaves it a child widget, which has to be hidden until it is
    // deleted.
    found->second.page->hide();
    // The session is hung up now and not with the delayed deletion. If its end is still reported
    // afterwards, no tab has that ID any more and nothing changes.
    if (found->second.view)
        found->second.view->session().hangUp();
    found->second.page->deleteLater();
    m_layers.erase(found);
}

// Brings pages, buttons and enabled states in line with the tab list. It can be called after any
// change: pages that still fit are kept, so running terminals are not disturbed.
void TerminalPane::sync()
{
    const auto &tabs = m_tabs.tabs();
    const auto current = m_tabs.currentID();
    if (m_command) {
        for (auto it = m_layers.begin(); it != m_layers.end();) {
            const TerminalTab *tab = m_tabs.tab(it->first);
            // A page is out of date when its tab is gone or restarted under a new ID, or when the
            // tab has ended but still shows its terminal; the last case gets the ended page in the
            // loop below.
            const bool stale = !tab || (tab->ended && it->second.view);
            const QUuid id = it->first;
            // Moved on before dropLayer() erases the entry, which would leave an iterator to it
            // invalid.
            ++it;
            if (stale)
                dropLayer(id);
        }
        for (const auto &tab : tabs)
            if (!m_layers.count(tab.id))
                makeLayer(tab);
        if (current && m_layers.count(*current))
            m_area->setCurrentWidget(m_layers[*current].page);
    } else {
        m_area->setCurrentWidget(m_connecting);
    }

    // Buttons belong to positions, not to tabs. Closing the first of three tabs deletes the third
    // button, and setState() below gives the other two their new titles.
    while (m_buttons.size() > tabs.size()) {
        delete m_buttons.back();
        m_buttons.pop_back();
    }
    while (m_buttons.size() < tabs.size()) {
        auto *button = new TerminalTabButton;
        m_stripRow->insertWidget(int(m_buttons.size()), button);
        const std::size_t index = m_buttons.size();
        connect(button, &TerminalTabButton::selectRequested, this, [this, index] {
            // The handler keeps a position and looks the tab up at the click, so it also fits a
            // list that changed since; a position past the end does nothing.
            if (index >= m_tabs.tabs().size())
                return;
            m_tabs.select(m_tabs.tabs()[index].id);
            sync();
            focusCurrent();
        });
        connect(button, &TerminalTabButton::closeRequested, this, [this, index] {
            if (index < m_tabs.tabs().size())
                closeTab(m_tabs.tabs()[index].id);
        });
        m_buttons.push_back(button);
    }
    for (std::size_t index = 0; index < tabs.size(); ++index) {
        m_buttons[index]->setState(TerminalTabList::displayTitle(tabs[index]), tabs[index].id == current,
                                   tabs.size() > 1);
        // The chosen tab stays in sight in a strip wider than the pane.
        if (tabs[index].id == current)
            QTimer::singleShot(0, m_buttons[index], [scroll = m_stripScroll, button = m_buttons[index]] {
                // Runs from the event loop, after the layout has given a new button its place, and
                // not at all if that button is deleted first.
                scroll->ensureWidgetVisible(button, 8, 0);
            });
    }
    // After the pages are in order, as it also sets the restart buttons of pages just made.
    updateEnabled();
    emit tabsChanged();
}

void TerminalPane::updateEnabled()
{
    m_newTab->setEnabled(m_active && m_command.has_value());
    // Only the current tab's restart button is enabled, and only in an active pane: the same two
    // conditions its click handler tests.
    for (auto &[id, layer] : m_layers)
        if (layer.restart)
            layer.restart->setEnabled(m_active && m_tabs.currentID() == id);
}

void TerminalPane::focusCurrent()
{
    // After the layer has its place in the window, as a widget takes the focus only when shown.
    QTimer::singleShot(0, this, [this] {
        // State is read when the timer fires, not when the focus was asked for, so a pane switched
        // off or a tab closed in between is seen here.
        if (!m_active)
            return;
        const auto current = m_tabs.currentID();
        if (!current)
            return;
        const auto found = m_layers.find(*current);
        if (found == m_layers.end())
            return;
        // A live terminal takes the keys, an ended page gives them to its restart button, and the
        // page with the library error takes no focus.
        if (found->second.view)
            found->second.view->setFocus(Qt::OtherFocusReason);
        else if (found->second.restart)
            found->second.restart->setFocus(Qt::OtherFocusReason);
    });
}

} // namespace pelmar::app
