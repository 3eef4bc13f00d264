/*
 * Asks for a folder path and moves one pane of the file browser to it. goToTarget() decides
 * without touching a widget: it trims the text, expands a leading tilde on the local side, has the
 * path checked and answers with a folder, a problem or neither. go() acts on that answer: it
 * closes and navigates, stays open with the reason, or just closes.
 */
#include "app/files/go_to_folder_sheet.h"

#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "app/kit/editor_widgets.h"
#include "app/files/file_browser_model.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "core/safety/outside_value.h"

namespace pelmar::app {

namespace {

// The home folder of a user of this computer, or nothing.
std::optional<std::string> homeOf(const std::string &user)
{
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    // A user who does not exist is no error for getpwnam_r: it returns 0 and leaves found null, so
    // both are checked. An entry too large for the buffer also counts as not found.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    // pw_dir points into buffer, so the text is copied before the buffer goes.
    return std::string(found->pw_dir);
}

} // namespace

GoToTarget goToTarget(const QString &typed, FileSide side, const std::string &home)
{
    // Spaces and tabs only: other blanks are part of a name.
    qsizetype first = 0, last = typed.size();
    while (first < last && (typed[first] == QLatin1Char(' ') || typed[first] == QLatin1Char('\t')))
        ++first;
    // The test against first stops this loop on text made of blanks only, which then gives an
    // empty path and an empty answer.
    while (last > first && (typed[last - 1] == QLatin1Char(' ') || typed[last - 1] == QLatin1Char('\t')))
        --last;
    std::string path = typed.mid(first, last - first).toStdString();
    if (path.empty())
        return {};
    if (side == FileSide::local && path.front() == '~') {
        // The standard tilde expansion: "~" and "~/…" are the home folder, "~name/…" that user's.
        const auto slash = path.find('/');
        // For "~name/doc" the slash is at 5, so user is "name" and "/doc" is appended to that home
        // with its slash. For "~" alone there is no slash, user is empty and the path is home
        // itself.
        const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const auto base = user.empty() ? std::optional<std::string>(home) : homeOf(user);
        if (!base)
            return {std::nullopt,
                    QObject::tr("L'utente «%1» non esiste su questo computer.").arg(QString::fromStdString(user))};
        path = *base + (slash == std::string::npos ? std::string() : path.substr(slash));
    }
    // Checked after the expansion, so the rules apply to the full path that the pane will open.
    if (auto problem = OutsideValue::folderPathProblem(path, side == FileSide::remote))
        return {std::nullopt, QString::fromStdString(*problem)};
    return {path, std::nullopt};
}

GoToFolderSheet::GoToFolderSheet(FileBrowserModel &browser, FileSide side, QWidget *parent)
    : QDialog(parent), m_browser(browser), m_side(side)
{
    setObjectName(QStringLiteral("files.goTo"));
    setWindowTitle(tr("Vai alla cartella"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(460);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto *title = new QLabel(side == FileSide::remote ? tr("Vai alla cartella del server")
                                                      : tr("Vai alla cartella di questo computer"),
                             this);
    QFont headline = title->font();
    headline.setWeight(QFont::DemiBold);
    headline.setPointSizeF(headline.pointSizeF() * 1.1);
    title->setFont(headline);
    column->addWidget(title);
    m_path = new QLineEdit(QString::fromStdString(browser.pane(side).path()), this);
    m_path->setObjectName(QStringLiteral("files.goTo.path"));
    m_path->setPlaceholderText(tr("Percorso"));
    m_path->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The current folder is selected, so typing replaces it while an arrow key keeps it for
    // editing.
    m_path->selectAll();
    column->addWidget(m_path);
    m_problem = plainLabel({}, this);
    m_problem->setObjectName(QStringLiteral("files.goTo.problem"));
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    m_problem->hide();
    column->addWidget(m_problem);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("files.goTo.cancel"));
    // A button with autoDefault becomes the default one when focused; switched off, Return does
    // not turn into a cancel.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    m_go = makeDefaultButton(tr("Vai"), QStringLiteral("files.goTo.go"), this);
    connect(m_go, &QPushButton::clicked, this, &GoToFolderSheet::go);
    buttons->addWidget(m_go);
    column->addLayout(buttons);
    // textEdited comes only from the user's typing, and an old reason disappears as soon as the
    // path is changed.
    connect(m_path, &QLineEdit::textEdited, m_problem, &QWidget::hide);
}

void GoToFolderSheet::go()
{
    const GoToTarget target = goToTarget(m_path->text(), m_side, QDir::homePath().toStdString());
    if (target.problem) {
        // The sheet stays, with the reason, for the path to be mended.
        m_problem->setText(*target.problem);
        m_problem->show();
        m_path->setFocus();
        return;
    }
    // Closed first, so the window-modal sheet no longer blocks the window when the pane is
    // activated. Blank text sets neither field and ends here.
    accept();
    if (target.folder) {
        m_browser.pane(m_side).navigate(*target.folder, true);
        m_browser.activate(m_side, true);
    }
}

} // namespace pelmar::app
