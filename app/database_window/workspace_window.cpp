// The workspace window's screens and their wiring to the model.
#include "app/remote_files/file_access_editor.h"
#include "app/files/site_access_sheet.h"
#include "app/database_window/workspace_window.h"

#include "app/connection_editor/connection_editor_sheet.h"
#include "app/mongo/mongo_workspace_factory.h"
#include "app/mongo/mongo_workspace_view.h"

#include "app/query/query_tab_factories.h"
#include "app/workspace/safety_copies.h"
#include "app/database_window/workspace_details.h"
#include "app/database_window/workspace_details_model.h"
#include "app/table_browser/object_tree_view.h"
#include "app/table_browser/table_tab_factories.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/app_model.h"
#include "app/kit/menu_commands.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/database_window/sql_workspace_factory.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/redis/redis_workspace_model.h"
#include "app/redis/redis_workspace_view.h"
#include "app/transfer/transfer_menu.h"
#include "app/workspace/connection_bar.h"
#include "app/workspace/connection_bar_model.h"
#include "app/workspace/pending_work_prompt.h"
#include "app/workspace/site_files_menu_model.h"
#include "app/workspace/write_guard_prompt.h"
#include "core/session/sql_session.h"

namespace pelmar::app {

namespace {

// The text is converted by pointer and length, so the engine's name needs no terminating zero.
QString engineName(DatabaseEngine engine)
{
    const auto name = displayName(engine);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// Word wrap makes the label's height depend on its width, which is why the labels with long
// messages get a fixed width where they are built and, in refresh, a height worked out from it.
// Without a name the label gets no object name, as with the icon on the failure screen.
QLabel *centredLabel(const QString &text, QWidget *parent, const char *name = nullptr)
{
    // The texts name the connection as it was saved.
    QLabel *label = plainLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    return label;
}

// The colour is read once, at the call, and written as #AARRGGBB so that the opacity survives in
// the style sheet: the tunnel line passes 0.7 and comes out at 70 percent. The call replaces any
// style sheet the label had before.
void setSecondary(QLabel *label, double alpha = 1.0)
{
    QColor color = secondaryText.current();
    color.setAlphaF(alpha);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
}

// The colours are fixed into the style sheet when the button is made: accent for the background, a
// dark or a white text to suit the appearance then in use, and the secondary text colour as the
// background while disabled.
QPushButton *prominentButton(const QString &text, QWidget *parent, const char *name)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 6px; padding: 6px "
                                         "18px; font-weight: 600; } QPushButton:disabled { background: %3; }")
                              .arg(brandAccent.current().name(),
                                   darkAppearanceInUse() ? QStringLiteral("#10201C") : QStringLiteral("white"),
                                   secondaryText.current().name()));
    return button;
}

} // namespace

// Draws a rounded square in the engine's brand colour, or in the accent colour when it has none,
// with the short label in its middle. The bitmap holds two pixels per unit each way: size 56 makes
// a 112 by 112 pixmap that is laid out as 56 by 56.
QPixmap engineBadge(DatabaseEngine engine, int size)
{
    QPixmap pixmap(size * 2, size * 2);
    // Set before the painter opens, so that the coordinates below are in logical units and run
    // from 0 to size, not to twice the size.
    pixmap.setDevicePixelRatio(2);
    // A new pixmap's contents are undefined; without this the corners outside the rounded square
    // could show leftovers.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto hex = brandColorHex(engine);
    const QColor color =
        hex ? QColor(QString::fromUtf8(hex->data(), static_cast<qsizetype>(hex->size()))) : brandAccent.current();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
    QFont font = painter.font();
    font.setBold(true);
    // The pixel size is a whole number and the fraction is cut off: for 56 the product is 23.52
    // and the font gets 23.
    font.setPixelSize(static_cast<int>(size * 0.42));
    painter.setFont(font);
    // The square was drawn without a pen to have no outline; text is drawn with the pen, so one
    // has to be set again here.
    painter.setPen(QColor(0x10, 0x14, 0x1A));
    const auto label = shortLabel(engine);
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter,
                     QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())));
    return pixmap;
}

QString WorkspaceWindow::connectedTitle(DatabaseEngine engine)
{
    return tr("Connesso a %1").arg(engineName(engine));
}

// Shown under connectedTitle on the placeholder, which refreshConnected leaves visible only when
// the open connection has no SQL, MongoDB or Redis screen.
QString WorkspaceWindow::connectedNote(DatabaseEngine engine)
{
    return tr("Lo spazio di lavoro di %1 arriverà con una prossima versione di Pelmar: la connessione è aperta e "
              "controllata.")
        .arg(engineName(engine));
}

namespace {

// The object tree's safety copies, as the query tabs make them: the note and the copy of a table
// that a drop or an empty would lose, on the browsing session, while the setting is on.
ObjectTreeSafety treeSafety(SettingsStore &settings, const ConnectionProfile &profile,
                            std::shared_ptr<SQLSession> browser)
{
    // The setting is read at each call, so a change applies to a tree already on screen, and a
    // setting never stored counts as on. The store is held by reference and has to outlive the
    // callbacks; the profile is a copy, and the shared pointer keeps the browsing session alive
    // for them.
    const auto enabled = [&settings] { return settings.boolean("safetyCopies").value_or(true); };
    ObjectTreeSafety safety;
    safety.note = [enabled, profile, browser](const DBObjectRef &table) -> std::optional<QString> {
        if (!browser)
            return std::nullopt;
        return SafetyCopies::decision(enabled(), profile, table, SafetyCopies::tableRowCount(table, *browser));
    };
    // The result is the text of an error, so an empty optional means there is nothing to report.
    // It is also what comes back when there is no browsing session to copy with.
    safety.copy = [enabled, profile, browser](const DBObjectRef &table) -> std::optional<QString> {
        if (!browser)
            return std::nullopt;
        // Counted anew and not carried over from the note: the two callbacks are called
        // separately, and the table's rows may have changed in between.
        const auto count = SafetyCopies::tableRowCount(table, *browser);
        auto copy = SafetyCopies::makeCopy(enabled(), profile, table, count, *browser);
        if (!copy)
            return QString::fromStdString(errorMessage(copy.error()));
        return std::nullopt;
    };
    return safety;
}

// The engines' workspaces: SQL, and MongoDB for a document session.
WorkspaceModel::Services withEngineWorkspaces(WorkspaceModel::Services services)
{
    // The order matters: the SQL step takes the whole set of services, and the MongoDB step then
    // wraps the workspace factory that came out of it. Swapped, the SQL step would receive the
    // already wrapped factory instead.
    services = withSQLWorkspace(std::move(services));
    services.workspaceFactory = withMongoWorkspace(std::move(services.workspaceFactory));
    return services;
}

} // namespace

// Builds every page first, then listens to the model and the library, and ends with a refresh that
// fills the pages in. That refresh uses the pages' widgets without checking them, so none may be
// built later. No connection is opened here; the first showEvent does that.
WorkspaceWindow::WorkspaceWindow(AppModel &app, const Uuid &connectionID, OpenWindow openWindow,
                                 WorkspaceModel::Services services, QWidget *parent)
    : QMainWindow(parent), m_app(app), m_openWindow(std::move(openWindow)),
      m_model(std::make_unique<WorkspaceModel>(app, connectionID, withEngineWorkspaces(std::move(services))))
{
    setObjectName(QStringLiteral("workspace.window"));
    setMinimumSize(760, 480);
    // Has to exist before the first refresh, which can announce changed actions through it.
    m_actionsNotifier = new WorkspaceActionsNotifier(this);
    m_toolbar = addToolBar(tr("Barra degli strumenti"));
    m_toolbar->setObjectName(QStringLiteral("workspace.toolbar"));
    m_toolbar->setMovable(false);
    m_siteFilesButton = new QToolButton(m_toolbar);
    m_siteFilesButton->setObjectName(QStringLiteral("workspace.siteFiles"));
    // A click anywhere on the button opens its menu, as the button has no action of its own.
    m_siteFilesButton->setPopupMode(QToolButton::InstantPopup);
    m_siteFilesButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_siteFilesButton->setIcon(QIcon::fromTheme(QStringLiteral("folder-remote")));
    // Inside a tool bar a widget is shown and hidden through the action that addWidget returns, so
    // this action is kept and refreshConnected works on it, not on the button.
    m_siteFilesAction = m_toolbar->addWidget(m_siteFilesButton);
    m_toolbar->hide();

    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("workspace.stack"));
    m_stack->addWidget(m_connecting = buildConnecting());
    m_stack->addWidget(m_password = buildPassword());
    m_stack->addWidget(m_failed = buildFailed());
    m_stack->addWidget(m_connected = buildConnected());
    setCentralWidget(m_stack);

    // Enabled only while no SQL screen is shown; refreshConnected switches it.
    m_closeShortcut = new QShortcut(QKeySequence::Close, this);
    m_closeShortcut->setContext(Qt::WindowShortcut);
    connect(m_closeShortcut, &QShortcut::activated, this, &QWidget::close);

    // Both signals lead to the same refresh, which works everything out again from the current
    // state. It can therefore run at any time and any number of times.
    connect(m_model.get(), &WorkspaceModel::changed, this, &WorkspaceWindow::refresh);
    connect(&m_app, &AppModel::libraryChanged, this, &WorkspaceWindow::refresh);
    refresh();
}

// The order is deliberate. QWidget deletes its children only after this class's own members are
// gone, the model among them, so the screens that refer to the model's workspace are deleted here
// by hand.
WorkspaceWindow::~WorkspaceWindow()
{
    // Signals are cut first, so that nothing sent while the window is taken apart, or by the
    // disconnect at the end, can start a refresh on widgets already deleted.
    QObject::disconnect(m_model.get(), nullptr, this, nullptr);
    QObject::disconnect(&m_app, nullptr, this, nullptr);
    // The prompt holds a reference to the guard obtained from the model, so it goes while the
    // model is still there.
    m_prompt.reset();
    // The workspace's screen goes while the workspace it shows still exists.
    dropSQLScreen();
    // The member is emptied before the view is deleted, so workspaceActions finds no Redis view if
    // it is asked during the deletion.
    delete std::exchange(m_redisView, nullptr);
    dropMongoScreen();
    // closeEvent has already ended the connection when the window was closed in the usual way;
    // this covers a window destroyed without it.
    if (!m_closed)
        (void)m_model->disconnect();
}

// The badge and the text stay empty until refresh fills them from the profile. The stretches above
// and below keep the group in the middle of the window's height.
QWidget *WorkspaceWindow::buildConnecting()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("workspace.connecting"));
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(14);
    layout->addStretch(1);
    m_connectingBadge = centredLabel({}, page, "workspace.connecting.badge");
    layout->addWidget(m_connectingBadge);
    auto *busy = new QProgressBar(page);
    busy->setObjectName(QStringLiteral("workspace.connecting.progress"));
    // A range from 0 to 0 makes the bar a busy indicator without a percentage, as the time a
    // connection takes isn't known.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(140, 6);
    layout->addWidget(busy, 0, Qt::AlignHCenter);
    m_connectingText = centredLabel({}, page, "workspace.connecting.text");
    setSecondary(m_connectingText);
    layout->addWidget(m_connectingText);
    // The text never changes; refresh shows the line only for a profile that names an SSH host.
    m_tunnelText = centredLabel(tr("Apertura del tunnel SSH"), page, "workspace.connecting.tunnel");
    QFont caption = m_tunnelText->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_tunnelText->setFont(caption);
    setSecondary(m_tunnelText, 0.7);
    layout->addWidget(m_tunnelText);
    layout->addStretch(1);
    return page;
}

// Asks for the password when the model is in the needsPassword phase. Return in the field and the
// button both end in submitPassword; the held-back note and its button appear only while the model
// keeps a saved password back.
QWidget *WorkspaceWindow::buildPassword()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("workspace.password"));
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(16);
    layout->addStretch(1);
    m_passwordBadge = centredLabel({}, page, "workspace.password.badge");
    layout->addWidget(m_passwordBadge);
    auto *heading = new QVBoxLayout;
    heading->setSpacing(4);
    m_passwordTitle = centredLabel({}, page, "workspace.password.title");
    QFont title = m_passwordTitle->font();
    title.setPointSizeF(title.pointSizeF() * 1.25);
    title.setWeight(QFont::DemiBold);
    m_passwordTitle->setFont(title);
    heading->addWidget(m_passwordTitle);
    m_passwordAddress = centredLabel({}, page, "workspace.password.address");
    setSecondary(m_passwordAddress);
    heading->addWidget(m_passwordAddress);
    layout->addLayout(heading);
    m_passwordMessage = centredLabel({}, page, "workspace.password.message");
    // The width is fixed so that refresh can ask for the height the wrapped message needs at
    // exactly this width.
    m_passwordMessage->setFixedWidth(360);
    {
        QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Minimum);
        policy.setHeightForWidth(true);
        m_passwordMessage->setSizePolicy(policy);
    }
    // The message is shown literally, so a piece of text that looks like markup is not interpreted
    // as such.
    m_passwordMessage->setTextFormat(Qt::PlainText);
    m_passwordMessage->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    layout->addWidget(m_passwordMessage, 0, Qt::AlignHCenter);

    auto *form = new QWidget(page);
    form->setFixedWidth(280);
    auto *fields = new QVBoxLayout(form);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(10);
    m_passwordField = new QLineEdit(form);
    m_passwordField->setObjectName(QStringLiteral("workspace.password.field"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_passwordField->setPlaceholderText(tr("Password"));
    fields->addWidget(m_passwordField);
    m_remember = new QCheckBox(tr("Ricorda nel portachiavi di sistema"), form);
    m_remember->setObjectName(QStringLiteral("workspace.password.remember"));
    m_remember->setChecked(true);
    fields->addWidget(m_remember);
    layout->addWidget(form, 0, Qt::AlignHCenter);

    auto *connectButton = prominentButton(tr("Connetti"), page, "workspace.password.connect");
    layout->addWidget(connectButton, 0, Qt::AlignHCenter);
    // This note and the button below it are shown and hidden together by refresh.
    m_heldNote = centredLabel(tr("Un altro computer ha cambiato dove porta questa connessione: la password "
                                 "salvata è stata messa da parte. Scrivila di nuovo, oppure usa quella "
                                 "salvata se il nuovo indirizzo è giusto."),
                              page, "workspace.password.heldNote");
    m_heldNote->setFixedWidth(360);
    m_heldNote->setWordWrap(true);
    m_heldNote->setTextFormat(Qt::PlainText);
    setSecondary(m_heldNote);
    layout->addWidget(m_heldNote, 0, Qt::AlignHCenter);
    m_release = new QPushButton(tr("Usa la password salvata…"), page);
    m_release->setObjectName(QStringLiteral("workspace.password.release"));
    layout->addWidget(m_release, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    connect(m_release, &QPushButton::clicked, this, &WorkspaceWindow::askToReleaseHeldPassword);
    connect(m_passwordField, &QLineEdit::returnPressed, this, &WorkspaceWindow::submitPassword);
    connect(connectButton, &QPushButton::clicked, this, &WorkspaceWindow::submitPassword);
    return page;
}

// Shown in the failed phase with the model's message. It offers another attempt, by button or by
// key, and the connection editor.
QWidget *WorkspaceWindow::buildFailed()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("workspace.failed"));
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(12);
    layout->addStretch(1);
    auto *icon = centredLabel({}, page);
    // The theme's icon is used where the desktop has it; otherwise the style's warning sign stands
    // in.
    icon->setPixmap(
        QIcon::fromTheme(QStringLiteral("network-offline"), style()->standardIcon(QStyle::SP_MessageBoxWarning))
            .pixmap(48, 48));
    layout->addWidget(icon);
    auto *title = centredLabel(tr("Connessione non riuscita"), page, "workspace.failed.title");
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);
    m_failedMessage = centredLabel({}, page, "workspace.failed.message");
    m_failedMessage->setTextFormat(Qt::PlainText);
    // Lets the user select and copy the error text.
    m_failedMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_failedMessage->setFixedWidth(520);
    {
        QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Minimum);
        policy.setHeightForWidth(true);
        m_failedMessage->setSizePolicy(policy);
    }
    setSecondary(m_failedMessage);
    layout->addWidget(m_failedMessage, 0, Qt::AlignHCenter);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *retry = prominentButton(tr("Riprova"), page, "workspace.failed.retry");
    buttons->addWidget(retry);
    m_edit = new QPushButton(tr("Modifica"), page);
    m_edit->setObjectName(QStringLiteral("workspace.failed.edit"));
    buttons->addWidget(m_edit);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addStretch(1);
    // Tries again without a typed password and without asking for one to be remembered, just as
    // the first showEvent does.
    connect(retry, &QPushButton::clicked, this, [this] { m_model->connect(std::nullopt, false); });
    connect(m_edit, &QPushButton::clicked, this, &WorkspaceWindow::editConnection);
    // Return on this screen retries.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Return and the keypad's Enter are different keys to Qt, so each gets a shortcut of its
        // own.
        auto *shortcut = new QShortcut(QKeySequence(key), page);
        // Limited to this page and its children, so Return in the password field or in an engine's
        // screen does not start a new attempt.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (m_stack->currentWidget() == m_failed)
                m_model->connect(std::nullopt, false);
        });
    }
    return page;
}

// Opens the editor as a sheet on this window. Nothing happens when the library no longer holds the
// connection, or when bringForward reports true, so that no second sheet is made for the same
// connection.
void WorkspaceWindow::editConnection()
{
    // Read from the library and not from the model, so the editor starts from the record as it is
    // stored now.
    const auto profile = m_app.library().connection(m_model->connectionID());
    if (!profile || ConnectionEditorSheet::bringForward(m_app, profile->id))
        return;
    // Saved, the window connects again with the connection as the library now holds it.
    QPointer<WorkspaceModel> model = m_model.get();
    // The callback keeps only a guarded pointer to the model: if the window and its model are gone
    // by the time the editor reports a save, it does nothing.
    auto editor = std::make_unique<ConnectionEditorModel>(m_app, *profile, false, false, std::nullopt,
                                                          [model](const ConnectionProfile &) {
                                                              if (model)
                                                                  model->connect(std::nullopt, false);
                                                          });
    auto *sheet = new ConnectionEditorSheet(std::move(editor), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

// Builds the frame that refreshConnected fills. The placeholder is there from the start and is
// only hidden; the connection bar and the engine screens are inserted above it, at the front of
// the layout.
QWidget *WorkspaceWindow::buildConnected()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("workspace.connected"));
    m_connectedLayout = new QVBoxLayout(page);
    // The starting margins only; refreshConnected sets them to zero while an engine's screen is
    // shown and back to 8 without one.
    m_connectedLayout->setContentsMargins(8, 8, 8, 8);
    m_connectedLayout->setSpacing(10);
    // The engine's placeholder, centred; the SQL workspace's screen takes its place and all its room.
    m_connectedPlaceholder = new QWidget(page);
    auto *placeholder = new QVBoxLayout(m_connectedPlaceholder);
    placeholder->setContentsMargins(0, 0, 0, 0);
    placeholder->setSpacing(10);
    placeholder->addStretch(1);
    m_connectedTitle = centredLabel({}, m_connectedPlaceholder, "workspace.connected.title");
    QFont font = m_connectedTitle->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setBold(true);
    m_connectedTitle->setFont(font);
    placeholder->addWidget(m_connectedTitle);
    m_connectedNote = centredLabel({}, m_connectedPlaceholder, "workspace.connected.note");
    setSecondary(m_connectedNote);
    placeholder->addWidget(m_connectedNote);
    placeholder->addStretch(1);
    m_connectedLayout->addWidget(m_connectedPlaceholder, 1);
    return page;
}

// Connects on the first show only. A window is shown again after being hidden, for instance, and
// must not open its connection anew each time.
void WorkspaceWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    m_model->connect(std::nullopt, false);
}

// Closing with pending work takes two passes. The first refuses the event and asks; the answer
// sets m_closeConfirmed and calls close() again, and the second pass skips the question and ends
// the connection. With nothing pending, a single pass does it all.
void WorkspaceWindow::closeEvent(QCloseEvent *event)
{
    // Every way of closing comes here (the window manager's close, Ctrl+W, the File menu).
    if (!m_closed && !m_closeConfirmed) {
        if (const auto question = m_model->pendingWorkQuestion(PendingWorkOccasion::closeWindow)) {
            event->ignore();
            // One question at a time: a second close while it is asked only waits for the answer.
            const auto *asking =
                findChild<QMessageBox *>(QStringLiteral("workspace.closeQuestion"), Qt::FindDirectChildrenOnly);
            // A box that is found but no longer visible has had its answer, so it doesn't stop a
            // new question.
            if (!asking || !asking->isVisible())
                showPendingWork(this, *question, QStringLiteral("workspace.closeQuestion"), [this] {
                    // Set before close(), which comes straight back into closeEvent and would
                    // otherwise ask again.
                    m_closeConfirmed = true;
                    close();
                });
            return;
        }
    }
    // Tells the destructor that the connection has been ended here, so that it doesn't end it a
    // second time.
    m_closed = true;
    m_prompt.reset();
    (void)m_model->disconnect();
    QMainWindow::closeEvent(event);
}

// Always hands over a string, unlike the other attempts in this window, which pass nullopt for no
// typed password.
void WorkspaceWindow::submitPassword()
{
    // An empty field is a given, empty password.
    m_model->connect(m_passwordField->text(), m_remember->isChecked());
}

// Asks before a password saved for the earlier address is used with the changed one. The box
// doesn't block: open() returns at once, and the release happens only in the click handler.
void WorkspaceWindow::askToReleaseHeldPassword()
{
    const auto &profile = m_model->profile();
    if (!profile || !m_model->holdsSavedPasswordBack())
        return;
    auto *box = plainMessageBox(
        QMessageBox::Warning, QStringLiteral("Pelmar"),
        tr("Mandare la password salvata di «%1» al nuovo indirizzo?").arg(QString::fromStdString(profile->displayName())),
        tr("Un altro computer sincronizzato ha cambiato questa connessione: ora porta a %1. La password era "
           "stata salvata per l'indirizzo di prima; usala solo se riconosci questo cambio.")
            .arg(QString::fromStdString(profile->addressText())),
        QMessageBox::Cancel, this);
    box->setObjectName(QStringLiteral("workspace.password.releaseQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *use = box->addButton(tr("Usa la password salvata"), QMessageBox::AcceptRole);
    use->setObjectName(QStringLiteral("workspace.password.releaseConfirm"));
    // Return and Escape both lead to Cancel, so the password is sent only by a deliberate choice
    // of the other button.
    box->setDefaultButton(QMessageBox::Cancel);
    // The window stays alive while the question is open, and its state may change meanwhile. So
    // the identity, kept by value, and the held state are both tested again before the password is
    // released.
    connect(use, &QPushButton::clicked, this, [this, id = profile->id] {
        if (m_model->connectionID() == id && m_model->holdsSavedPasswordBack())
            m_model->releaseHeldPassword();
    });
    box->open();
}

// Brings the whole window in line with the model: title, the texts of all pages, the page to show,
// and last the connected area. It runs on every change of the model or the library, so it must
// leave alone what the user is typing.
void WorkspaceWindow::refresh()
{
    const auto &profile = m_model->profile();
    const QString subtitle = m_model->subtitle();
    // With a title "Shop" and a subtitle "main" the window reads "Shop — main"; without a subtitle
    // the dash is left out too.
    setWindowTitle(subtitle.isEmpty() ? m_model->title() : m_model->title() + QStringLiteral(" — ") + subtitle);

    const QString name = profile ? QString::fromStdString(profile->displayName()) : QString();
    // One badge serves the connecting and the password page. Without a profile it is a null pixmap
    // and both labels are hidden.
    const QPixmap badge = profile ? engineBadge(profile->engine, 56) : QPixmap();
    m_connectingBadge->setPixmap(badge);
    m_connectingBadge->setVisible(profile.has_value());
    m_connectingText->setText(tr("Connessione a ") + name + QStringLiteral("…"));
    m_tunnelText->setVisible(profile && profile->sshHostID);

    m_passwordBadge->setPixmap(badge);
    m_passwordBadge->setVisible(profile.has_value());
    m_passwordTitle->setText(tr("Password per ") + name);
    m_passwordAddress->setText(profile ? QString::fromStdString(profile->addressText()) : QString());
    m_remember->setVisible(profile && profile->savesPassword);
    // Read from the keychain only while the password is asked for.
    const bool held = m_model->phase().kind == WorkspacePhase::Kind::needsPassword && m_model->holdsSavedPasswordBack();
    // Outside the needsPassword phase this is false, so the note and the button vanish as soon as
    // the model moves on.
    m_heldNote->setVisible(held);
    m_release->setVisible(held);

    const WorkspacePhase &phase = m_model->phase();
    using K = WorkspacePhase::Kind;
    if (phase.kind == K::needsPassword) {
        // The text goes in before the height is computed, since the height is that of the text now
        // in the label. Without a message only the sign would remain, so the label is hidden
        // below.
        m_passwordMessage->setText(QStringLiteral("⚠ ") + phase.message.value_or(QString()));
        // A centred, wrapped label gets no height for its width from the layout: give it.
        m_passwordMessage->setFixedHeight(m_passwordMessage->heightForWidth(m_passwordMessage->width()));
        m_passwordMessage->setVisible(phase.message.has_value());
    }
    if (phase.kind == K::failed) {
        m_failedMessage->setText(phase.message.value_or(QString()));
        // Follows setText for the same reason as on the password page: a long message wraps at 520
        // and needs a height to match.
        m_failedMessage->setFixedHeight(m_failedMessage->heightForWidth(m_failedMessage->width()));
    }
    // Only a connection the library still holds can be edited.
    m_edit->setEnabled(m_app.library().connection(m_model->connectionID()).has_value());

    // Every phase other than the three named here, connected included, shows the connected page.
    QWidget *page = phase.kind == K::needsPassword ? m_password
                    : phase.kind == K::failed      ? m_failed
                    : phase.kind == K::connecting  ? m_connecting
                                                   : m_connected;
    // True only when the page really changes. A library change while the user is typing brings a
    // refresh too, and it must neither empty the field nor move the focus.
    if (m_stack->currentWidget() != page) {
        // The typed password and the remember choice last while the password screen stays.
        if (page == m_password) {
            m_passwordField->clear();
            m_remember->setChecked(true);
        }
        m_stack->setCurrentWidget(page);
        // The focus is set after the switch, when the field's page is the one on display.
        if (page == m_password)
            m_passwordField->setFocus();
    }
    m_shownPhase = phase.kind;
    // Runs in every phase, not only when connected: it is also what removes the engine's screen
    // and the bar once the connection is gone.
    refreshConnected();
}

// Makes a new menu model and a new menu for the button. refreshConnected calls it only when the
// profile or its host differs from the last time.
void WorkspaceWindow::rebuildSiteFiles(const ConnectionProfile &profile, const SSHHostProfile &host)
{
    // Replacing the model destroys the former one and with it the connection made to its signal,
    // so requests to edit access aren't answered twice.
    m_siteFiles = std::make_unique<SiteFilesMenuModel>(m_app, profile, host, m_openWindow);
    // Only the id is kept. The profile is looked up when the request comes, as it may have been
    // changed or deleted since the menu was built; without a profile or a sheet nothing opens.
    connect(m_siteFiles.get(), &SiteFilesMenuModel::editAccessRequested, this, [this, id = profile.id] {
        const auto current = m_app.library().connection(id);
        if (FileAccessEditor *sheet = current ? siteAccessSheet(m_app, *current, this) : nullptr)
            sheet->open();
    });
    m_siteFilesButton->setText(m_siteFiles->title());
    m_siteFilesButton->setToolTip(m_siteFiles->tooltip());
    auto *menu = new QMenu(m_siteFilesButton);
    menu->setObjectName(QStringLiteral("workspace.siteFiles.menu"));
    menu->setToolTipsVisible(true);
    for (const auto &item : m_siteFiles->items()) {
        if (item.action == SiteFilesMenuModel::Action::divider) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(item.title);
        action->setEnabled(item.enabled);
        // A disabled entry explains itself by its reason. This shows only because tool tips were
        // switched on for the menu above.
        action->setToolTip(item.enabled ? item.title : item.reason);
        // Copied out of the item, since the handler runs long after this loop's reference has
        // ended.
        const auto which = item.action;
        connect(action, &QAction::triggered, this, [this, which] {
            // refreshConnected may have reset the model while the menu's actions still exist.
            if (m_siteFiles)
                m_siteFiles->run(which);
        });
    }
    // setMenu doesn't delete the menu it replaces, and as a child of the button it would stay
    // until the window goes. Deletion is deferred because this can run while the old menu is still
    // in use.
    if (QMenu *old = m_siteFilesButton->menu())
        old->deleteLater();
    m_siteFilesButton->setMenu(menu);
}

// Deleting the area deletes the view inside it and all that the view holds. refreshConnected
// therefore takes the connection bar out of the view first when the bar is to stay.
void WorkspaceWindow::dropSQLScreen()
{
    // The area holds the workspace's screen and its inspector column. Focus moves while the area
    // goes, and the menus ask this window for its actions then: it has none by that time.
    m_sqlView = nullptr;
    m_sqlModel = nullptr;
    delete std::exchange(m_sqlArea, nullptr);
}

// Clears the pointers before the view is deleted, in the same way as dropSQLScreen.
void WorkspaceWindow::dropMongoScreen()
{
    m_mongoModel = nullptr;
    delete std::exchange(m_mongoView, nullptr);
}

// Asks whichever engine screen is present. With none, as before the connection or while a screen
// is being deleted, the result is a default set of actions.
WorkspaceActions WorkspaceWindow::workspaceActions() const
{
    if (m_redisView)
        return m_redisView->actions();
    if (m_sqlView)
        return m_sqlView->actions();
    return m_mongoView ? m_mongoView->actions() : WorkspaceActions{};
}

void WorkspaceWindow::refreshRedisScreen(bool connected)
{
    // The Redis window's screen in place of the engine's placeholder, for as long as its model lives.
    auto *redis = connected ? dynamic_cast<RedisWorkspaceModel *>(m_model->engineWorkspace()) : nullptr;
    // The same model means the same screen, which keeps its state through the many refreshes.
    // Without a connection the pointer is null, so a screen still present is removed below.
    if (redis == m_redisModel)
        return;
    delete std::exchange(m_redisView, nullptr);
    m_redisModel = redis;
    if (redis) {
        m_redisView = new RedisWorkspaceView(*redis, &m_app.settings(), m_connected);
        m_connectedLayout->insertWidget(0, m_redisView, 1);
    }
    // Sent after the view has been replaced, so a listener that calls workspaceActions gets the
    // new state.
    emit m_actionsNotifier->changed();
}

// Builds the bar's state afresh from the SQL workspace and replaces the former one whole. It runs
// on each change of the workspace and at the end of the screen changes in refreshConnected;
// without a bar or an SQL workspace it does nothing.
void WorkspaceWindow::syncBar()
{
    if (!m_barModel || !m_sqlModel)
        return;
    SQLWorkspaceModel *sql = m_sqlModel;
    ConnectionBarModel::SQLState state;
    for (const auto &name : sql->databases())
        state.databases.push_back(QString::fromStdString(name));
    state.currentDatabase = QString::fromStdString(sql->currentDatabase());
    for (const auto &name : sql->schemas())
        state.schemas.push_back(QString::fromStdString(name));
    // The current schema is optional; when there is none, the state keeps its default.
    if (sql->currentSchema())
        state.currentSchema = QString::fromStdString(*sql->currentSchema());
    state.hasSchemas = sql->browser()->hasSchemas();
    if (const WorkspaceTab *tab = sql->selectedTab())
        state.selectedTabTitle = tab->title();
    // Table tabs close on a switch: their staged edits are asked about first.
    QPointer<WorkspaceWindow> window(this);
    // The bar may hold this callback longer than the workspace lives. The captured pointer is only
    // followed once it is known to be the window's current workspace.
    state.selectDatabase = [window, sql](const QString &name) {
        if (!window || window->m_sqlModel != sql)
            return;
        if (const auto question = window->m_model->pendingWorkQuestion(PendingWorkOccasion::switchDatabase, name)) {
            // The question waits for its answer, and in that time the window may be closed or the
            // connection renewed. Hence the same test again before the workspace is touched.
            if (!askPendingWork(window, *question, QStringLiteral("workspace.switchQuestion")))
                return;
            if (!window || window->m_sqlModel != sql)
                return;
            // Reached only after the user agreed. A refusal returns above, with both the staged
            // edits and the database left as they were.
            sql->discardPendingEdits();
        }
        sql->selectDatabase(name.toStdString());
    };
    state.selectSchema = [sql](const QString &name) { sql->selectSchema(name.toStdString()); };
    m_barModel->setSQLState(std::move(state));
}

// Compares what should be on screen with what is, and rebuilds only what differs. The order
// counts: the bar has to exist before the SQL screen, which takes it into its top band, and the
// placeholder is settled last, when it is known whether any engine's screen is present.
void WorkspaceWindow::refreshConnected()
{
    // Both are required: the phase must be connected and the model must know the kind of its data.
    const bool connected = m_model->phase().kind == WorkspacePhase::Kind::connected && m_model->connectedKind();
    const auto &profile = m_model->profile();

    // The guard's questions show over the window while a guard exists.
    WriteGuard *guard = m_model->writeGuard();
    // Compared by address. The old prompt goes before the new one is made, so there are never two
    // prompts over the window, and a null guard leaves none.
    if (guard != m_promptGuard) {
        m_prompt.reset();
        m_promptGuard = guard;
        if (guard)
            m_prompt = std::make_unique<WriteGuardPrompt>(*guard, *this, false);
    }

    const bool relational = connected && m_model->connectedKind() == DataModel::relational;
    // A first state from the saved profile and the session, so the bar isn't blank before the SQL
    // workspace exists. syncBar then replaces it with the workspace's own.
    if (relational && !m_barModel) {
        m_barModel = std::make_unique<ConnectionBarModel>(*m_model);
        ConnectionBarModel::SQLState state;
        state.currentDatabase = profile ? QString::fromStdString(profile->database) : QString();
        // The cast gives null for a session that isn't SQL, or for none, and the state keeps its
        // default.
        if (auto *session = dynamic_cast<SQLSession *>(m_model->session().get()))
            state.hasSchemas = session->hasSchemas();
        m_barModel->setSQLState(state);
        m_bar = new ConnectionBar(*m_barModel, m_connected);
        m_connectedLayout->insertWidget(0, m_bar);
    } else if (!relational && m_barModel) {
        // The bar refers to its model, so it is deleted first.
        delete std::exchange(m_bar, nullptr);
        m_barModel.reset();
    }
    if (connected && profile) {
        m_connectedTitle->setText(connectedTitle(profile->engine));
        m_connectedNote->setText(connectedNote(profile->engine));
    }

    // The SQL workspace's screen in place of the engine's placeholder.
    auto *sql = connected ? dynamic_cast<SQLWorkspaceModel *>(m_model->engineWorkspace()) : nullptr;
    // A lost connection makes sql null and a new one brings another model; either way the old
    // screen goes. While the model stays the same, the screen and its open tabs are left alone.
    if (sql != m_sqlModel) {
        if (m_sqlView && m_bar) {
            // The bar outlives the screen that carried it in its top band.
            m_bar->setParent(m_connected);
            m_connectedLayout->insertWidget(0, m_bar);
        }
        dropSQLScreen();
        // At this moment workspaceActions finds no SQL view, so listeners let go of the old one.
        // Later changes of the new view reach them through its actionsChanged signal.
        emit m_actionsNotifier->changed();
        m_sqlModel = sql;
        if (sql) {
            auto *area = new QSplitter(Qt::Horizontal, m_connected);
            m_sqlArea = area;
            auto views = std::make_shared<TableTabViewFactory>(
                std::make_shared<QueryTabViewFactory>(m_model->writeGuard(), &m_model->app()),
                &m_model->app().settings());
            m_sqlView = new SQLWorkspaceView(*sql, std::move(views), {}, area);
            connect(m_sqlView, &SQLWorkspaceView::actionsChanged, m_actionsNotifier,
                    &WorkspaceActionsNotifier::changed);
            // The band's Backup and Ripristina present the sheets of the transfer menu.
            connect(m_sqlView, &SQLWorkspaceView::backupRequested, this,
                    [this, sql](bool restore) { presentBackup(m_app, *sql, this, restore); });
            // The object tree as the sidebar; its model lives as long as the screen.
            auto *tree = new ObjectTreeModel(*sql, m_model->writeGuard(), m_sqlView);
            tree->setSafety(treeSafety(m_app.settings(), sql->profile(), sql->browser()));
            m_sqlView->setSidebar(new ObjectTreeView(*tree), ObjectTreeView::idealWidth);
            auto *inspectorModel = new WorkspaceDetailsModel(*sql, m_model->app().settings());
            auto *inspector = new WorkspaceDetails(inspectorModel, m_model->app(), area);
            // The panel needs its model at construction, so the model is made first and becomes
            // the panel's child here; the two then go together.
            inspectorModel->setParent(inspector);
            // The SQL view was created in the splitter first and is its pane 0. It takes up the
            // extra width when the window grows, and the line below keeps it from being dragged
            // shut.
            area->setStretchFactor(0, 1);
            area->setCollapsible(0, false);
            inspector->setVisible(inspectorModel->isShown());
            connect(inspectorModel, &WorkspaceDetailsModel::changed, inspector,
                    [inspector, inspectorModel] { inspector->setVisible(inspectorModel->isShown()); });
            // The shortcut only flips the model. The panel follows through the connection to
            // changed above, as it does for any other switch of the model.
            auto *toggle = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+I")), area);
            connect(toggle, &QShortcut::activated, inspectorModel,
                    [inspectorModel] { inspectorModel->setShown(!inspectorModel->isShown()); });
            // Transfers live in the band's Backup menu: no tool bar row of their own.
            presentTransferRequests(m_app, *m_model, *sql, m_sqlView);
            // With the bar at place 0 the area goes to place 1, and to 0 without one; in both
            // cases it stays ahead of the placeholder.
            m_connectedLayout->insertWidget(m_bar ? 1 : 0, area, 1);
            // The bar leaves this layout for the view's band. It becomes part of the view from
            // here on, which is why it is moved back before the screen is dropped.
            if (m_bar) {
                m_connectedLayout->removeWidget(m_bar);
                m_sqlView->setConnectionBar(m_bar);
            }
            // The bar shows the workspace's catalogue; its menus switch through the workspace.
            connect(sql, &SQLWorkspaceModel::changed, m_sqlView, [this] { syncBar(); });
            // SQL handed over by links for this connection: each in a new query tab, not run.
            const Uuid connection = sql->profile().id;
            // Hands the waiting queries to the workspace. The test comes first because the
            // captured pointer is valid only while it is the window's current workspace.
            const auto takePending = [this, sql, connection] {
                if (m_sqlModel != sql)
                    return;
                // A link's SQL is marked in its tab's title, as the link's confirmation said.
                for (const AppModel::PendingQuery &query : m_app.takePendingQueries(connection))
                    sql->openQuery(QString::fromStdString(query.sql),
                                   query.fromLink ? std::optional<QString>(tr("Da un collegamento")) : std::nullopt);
            };
            // Tied to the view, so the connection ends with the screen. The signal is for all
            // windows; only the one with the matching connection takes its queries.
            connect(&m_app, &AppModel::pendingQueriesChanged, m_sqlView, [takePending, connection](const Uuid &id) {
                if (id == connection)
                    takePending();
            });
            // Fetches what was queued before this screen existed, for which the signal has already
            // passed.
            takePending();
        }
    }
    // The MongoDB workspace's screen in place of the engine's placeholder.
    auto *mongo = connected ? dynamic_cast<MongoWorkspaceModel *>(m_model->engineWorkspace()) : nullptr;
    // The same comparison as for SQL: one model keeps one screen, and a null model only removes
    // it.
    if (mongo != m_mongoModel) {
        dropMongoScreen();
        m_mongoModel = mongo;
        if (mongo) {
            m_mongoView = new MongoWorkspaceView(*mongo, &m_app.settings(), m_connected);
            m_connectedLayout->insertWidget(0, m_mongoView, 1);
        }
        emit m_actionsNotifier->changed();
    }
    // After the SQL screen is settled, as it needs both the bar's model and the current workspace.
    syncBar();
    refreshRedisScreen(connected);
    const bool engineScreen = m_sqlView || m_mongoView || m_redisView;
    m_connectedPlaceholder->setVisible(!engineScreen);
    // While the SQL screen is up, the window's own close key is off, so the key doesn't close the
    // whole window from there.
    m_closeShortcut->setEnabled(!m_sqlView);
    // The engine screens keep their own distance from the window's edges.
    m_connectedLayout->setContentsMargins(engineScreen ? QMargins() : QMargins(8, 8, 8, 8));
    m_connectedTitle->setVisible(!engineScreen);
    m_connectedNote->setVisible(!engineScreen);

    // The site-files menu: Redis and MongoDB windows behind a server of the library.
    const bool siteFiles = connected && !relational && profile && SiteFilesMenuModel::applies(m_app, *profile);
    if (!siteFiles) {
        // The key is cleared along with the model. Otherwise a return to the same profile and host
        // would match the old key and leave the button without a model.
        m_siteFiles.reset();
        m_siteFilesKey.clear();
    } else {
        const SSHHostProfile host = *m_app.library().host(profile->sshHostID);
        // Rebuilt only when the record or its server changed, so an open menu survives a ping.
        const std::string key = profile->toJson().dump() + host.toJson().dump();
        // The key joins the JSON of the profile and of its host, so an edit to either one gives a
        // different key and a new menu.
        if (key != m_siteFilesKey) {
            m_siteFilesKey = key;
            rebuildSiteFiles(*profile, host);
        }
    }
    // The tool bar carries nothing but this button, so both are switched together and no empty
    // strip is left behind.
    m_siteFilesAction->setVisible(siteFiles);
    m_toolbar->setVisible(siteFiles);
}

} // namespace pelmar::app
