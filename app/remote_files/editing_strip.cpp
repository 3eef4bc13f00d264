// The editing strip and the "Modifica con" menu.
#include "app/remote_files/editing_strip.h"

#include <QFileDialog>
#include <QFileIconProvider>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "app/kit/elided_label.h"
#include "app/remote_files/remote_editor.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "ssh/sftp/sftp_path.h"

namespace pelmar::app {

// Shows one row per open edit session, and supplies the conflict question and the application menu
// that go with editing a server file. The strip keeps no copy of the sessions: the editor's
// `changed` signal leads to `refresh`, which discards the rows and builds them again from the
// editor's current list. The row buttons call back into the editor by remote path, so a row shows
// a new state only when it is rebuilt. The conflict box and the menu are free functions that do
// not touch the strip; the menu stores the preferred application before it hands the chosen one to
// its caller.
EditingStrip::EditingStrip(RemoteEditor &editor, QWidget *parent) : QWidget(parent), m_editor(editor)
{
    setObjectName(QStringLiteral("files.editing"));
    m_rows = new QVBoxLayout(this);
    m_rows->setContentsMargins(12, 6, 12, 6);
    m_rows->setSpacing(6);
    connect(&m_editor, &RemoteEditor::changed, this, &EditingStrip::refresh);
    refresh();
}

// The switch has no default label, so each state has its own case. A failed session shows its own
// failure text, and a saved one the time of day of `savedAt` in the locale's short form, without
// the date.
QString EditingStrip::stateText(const EditSession &session)
{
    switch (session.state) {
    case EditState::saved:
        return tr("Salvato sul server alle %1").arg(QLocale().toString(session.savedAt.time(), QLocale::ShortFormat));
    case EditState::failed: return session.failure;
    case EditState::opened: return tr("Aperto");
    case EditState::uploading: return tr("Invio al server…");
    case EditState::conflict: return tr("Cambiato anche sul server");
    }
    // Reached only if the state holds a value outside the cases above; the label is then empty.
    return {};
}

// Blocks in a modal box until the user answers. Only a click on the destructive button gives true.
bool EditingStrip::confirmStop(QWidget *parent, const QString &message)
{
    std::unique_ptr<QMessageBox> box(plainMessageBox(
        QMessageBox::Warning, tr("Modifiche non inviate"), message,
        tr("Le modifiche restano nella copia sul computer, ma non vanno più sul server."), QMessageBox::NoButton,
        parent));
    box->setObjectName(QStringLiteral("files.editing.stopQuestion"));
    QPushButton *stop = box->addButton(tr("Smetti di inviare"), QMessageBox::DestructiveRole);
    // With the reject role this is also the button Escape stands for, so dismissing the box counts
    // as a refusal.
    box->addButton(tr("Annulla"), QMessageBox::RejectRole);
    box->exec();
    // The box owns `stop`, so the comparison has to happen while the unique_ptr still holds the
    // box.
    return box->clickedButton() == stop;
}

// Rebuilds the whole strip rather than updating rows in place, so it can run at any change, and
// with no sessions it leaves the strip empty and hidden.
void EditingStrip::refresh()
{
    // Rows go later: the click that changed the sessions may come from one of their buttons.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Until the deferred deletion runs, the old row is still a child of the strip; hiding
            // it keeps it from being drawn along with the new ones.
            widget->hide();
            widget->deleteLater();
        }
        // `takeAt` hands over the layout item, which must be deleted here; deleting it does not
        // delete the widget it wraps.
        delete item;
    }
    const auto &sessions = m_editor.sessions();
    setVisible(!sessions.empty());
    if (sessions.empty())
        return;
    auto *heading = new QLabel(tr("In modifica · ogni salvataggio va sul server"), this);
    QFont font = heading->font();
    // The heading is scaled from the strip's own font, so a 10 point font gives 8.5 points.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setBold(true);
    heading->setFont(font);
    heading->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    m_rows->addWidget(heading);
    for (const auto &session : sessions) {
        auto *row = new QWidget(this);
        row->setObjectName(QStringLiteral("files.editing.row"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        // Opened and uploading sessions keep this accent; the branches below replace it for a
        // saved session and for the two states that need the user.
        QColor tint = brandAccent.current();
        if (session.state == EditState::saved)
            tint = EditorColors::green.current();
        else if (session.state == EditState::failed || session.state == EditState::conflict)
            tint = EditorColors::orange.current();
        auto *symbol = new QLabel(QStringLiteral("✎"), row);
        symbol->setStyleSheet(QStringLiteral("color: %1;").arg(tint.name()));
        layout->addWidget(symbol);
        const QString path = QString::fromStdString(session.remotePath);
        auto *name = new ElidedLabel(QString::fromStdString(SFTPPath::name(session.remotePath)), row);
        name->setObjectName(QStringLiteral("files.editing.name"));
        // Eliding in the middle keeps both the start of the name and its extension readable. The
        // tooltip holds the full path, which tells apart files of the same name in different
        // folders.
        name->setElideMode(Qt::ElideMiddle);
        name->setOwnToolTip(path);
        // The stretch of 1 gives the name the spare width, so the state text and the buttons line
        // up at the right edge.
        layout->addWidget(name, 1);
        auto *state = plainLabel(stateText(session), row);
        state->setObjectName(QStringLiteral("files.editing.state"));
        state->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
        layout->addWidget(state);
        // The button handlers run long after this loop, when `session` may no longer refer to a
        // live element, so they capture a copy of the path.
        const std::string remotePath = session.remotePath;
        if (session.state == EditState::failed || session.state == EditState::conflict) {
            // Captured by the handler below, so the button does what its label said when the row
            // was built.
            const bool failed = session.state == EditState::failed;
            auto *action = new QPushButton(failed ? tr("Riprova") : tr("Risolvi"), row);
            action->setObjectName(failed ? QStringLiteral("files.editing.retry") : QStringLiteral("files.editing.resolve"));
            action->setFlat(true);
            // A retry checks the server first, as every send does: a failed send is no leave to
            // overwrite a file that changed on the server meanwhile.
            connect(action, &QPushButton::clicked, this, [this, remotePath, failed] {
                if (failed)
                    m_editor.upload(remotePath, false);
                else
                    m_editor.resolveConflict(remotePath);
            });
            layout->addWidget(action);
        }
        auto *stop = new QToolButton(row);
        stop->setObjectName(QStringLiteral("files.editing.stop"));
        stop->setText(QStringLiteral("✕"));
        stop->setAutoRaise(true);
        stop->setToolTip(tr("Smetti di inviare i salvataggi di questo file"));
        // Closes at once when everything has been sent; the question appears only for unsent
        // changes, and a refusal leaves the session as it was.
        connect(stop, &QToolButton::clicked, this, [this, remotePath] {
            if (m_editor.hasUnsentChanges(remotePath) &&
                !confirmStop(this, tr("«%1» ha modifiche non ancora inviate al server.")
                                       .arg(QString::fromStdString(SFTPPath::name(remotePath)))))
                return;
            m_editor.close(remotePath);
        });
        layout->addWidget(stop);
        m_rows->addWidget(row);
    }
}

// Builds the box without showing it. The caller owns the result even when a parent is given;
// `askEditConflict` deletes it through a unique_ptr.
QMessageBox *editConflictBox(QWidget *parent, const QString &message, const QString &informativeText)
{
    QMessageBox *box =
        plainMessageBox(QMessageBox::Warning, QObject::tr("Modifiche"), message, informativeText, QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("files.editConflict"));
    // One role for the two actions, so that they stand in the order of the question.
    box->addButton(QObject::tr("Sovrascrivi il server"), QMessageBox::ActionRole)
        ->setProperty("choice", int(EditConflictChoice::overwriteServer));
    box->addButton(QObject::tr("Scarica la versione del server"), QMessageBox::ActionRole)
        ->setProperty("choice", int(EditConflictChoice::takeServer));
    QPushButton *later = box->addButton(QObject::tr("Decidi dopo"), QMessageBox::RejectRole);
    later->setProperty("choice", int(EditConflictChoice::decideLater));
    // Enter picks the button that postpones, so a hasty key press overwrites neither the server's
    // file nor the local copy.
    box->setDefaultButton(later);
    return box;
}

EditConflictChoice askEditConflict(QWidget *parent, const QString &message, const QString &informativeText)
{
    std::unique_ptr<QMessageBox> box(editConflictBox(parent, message, informativeText));
    box->exec();
    // The answer is read from the property rather than from the button's role, because two of the
    // buttons share one. A missing button or property falls through to postponing.
    if (QAbstractButton *clicked = box->clickedButton(); clicked && clicked->property("choice").isValid())
        return EditConflictChoice(clicked->property("choice").toInt());
    return EditConflictChoice::decideLater;
}

// The handlers keep `settings` by reference, so it must outlive the menu; `edit` is copied into
// them. Their context is the menu, so they are disconnected when it goes.
void fillEditWithMenu(QMenu &menu, SettingsStore &settings, const std::string &fileName,
                      std::function<void(const EditorApp &)> edit)
{
    const auto preferred = RemoteEditor::preferredApp(settings);
    QFileIconProvider icons;
    auto choose = [&settings, edit](const EditorApp &app) {
        // The preference is stored first, so it is already in place when `edit` runs.
        RemoteEditor::setPreferredApp(settings, app);
        edit(app);
    };
    for (const EditorApp &app : EditorApps::appsFor(fileName)) {
        QString title = app.name;
        // Only the menu title is trimmed; `app.name` stays as it was for the handler that receives
        // the application.
        title.remove(QStringLiteral(".desktop"));
        QAction *action = menu.addAction(mnemonicSafe(title));
        action->setIcon(QIcon::fromTheme(app.icon));
        action->setCheckable(true);
        // The tick reflects the preference read when the menu was filled, and no entry is ticked
        // when there is none.
        action->setChecked(preferred && *preferred == app);
        QObject::connect(action, &QAction::triggered, &menu, [choose, app] { choose(app); });
    }
    menu.addSeparator();
    QAction *other = menu.addAction(QObject::tr("Altra app"));
    other->setObjectName(QStringLiteral("files.editWith.other"));
    // Accepts a desktop entry or a plain executable. A cancelled dialog gives an empty path, and a
    // file `fromPath` cannot use gives nothing; both leave the preference alone.
    QObject::connect(other, &QAction::triggered, &menu, [choose, &menu] {
        const QString path = QFileDialog::getOpenFileName(menu.parentWidget(), QObject::tr("Modifica"),
                                                          QStringLiteral("/usr/share/applications"),
                                                          QObject::tr("Applicazioni (*.desktop);;Programmi (*)"));
        if (path.isEmpty())
            return;
        if (auto app = EditorApps::fromPath(path.toStdString()))
            choose(*app);
    });
    if (preferred) {
        QAction *reset = menu.addAction(QObject::tr("Ctrl+E con l'app predefinita del computer"));
        reset->setObjectName(QStringLiteral("files.editWith.reset"));
        // Storing nullopt clears the preference and opens no file.
        QObject::connect(reset, &QAction::triggered, &menu,
                         [&settings] { RemoteEditor::setPreferredApp(settings, std::nullopt); });
    }
}

} // namespace pelmar::app
