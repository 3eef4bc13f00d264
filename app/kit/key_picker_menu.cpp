// The key menu and the key-file dialog.
#include "app/kit/key_picker_menu.h"

#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QSortFilterProxyModel>

#include <sys/stat.h>

#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "core/paths/path_text.h"

namespace pelmar::app {

namespace {

// The key-file dialog lists no public-key files.
class PrivateKeyFiles : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    // The comparison is case-sensitive and looks at the name alone, so a folder ending in ".pub"
    // is hidden too.
    bool filterAcceptsRow(int row, const QModelIndex &parent) const override
    {
        const QString name = sourceModel()->index(row, 0, parent).data().toString();
        return !name.endsWith(QLatin1String(".pub"));
    }
};

} // namespace

KeyPickerMenu::KeyPickerMenu(const QString &objectName, Source source, std::function<void(const std::string &)> choose,
                             QWidget *parent)
    : QToolButton(parent), m_source(std::move(source)), m_choose(std::move(choose))
{
    setObjectName(objectName);
    setText(tr("Scegli"));
    setPopupMode(QToolButton::InstantPopup);
    m_menu = new QMenu(this);
    m_menu->setObjectName(objectName + QStringLiteral(".menu"));
    setMenu(m_menu);
    // The menu is rebuilt at each opening. If load() returns before the keys are there, the first
    // fill shows only the file entry and the owner's call to refresh() brings in the rest.
    connect(m_menu, &QMenu::aboutToShow, this, [this] {
        if (!m_source.loaded())
            m_source.load();
        fill();
    });
}

// A closed menu can be left stale, since its next opening fills it anyway.
void KeyPickerMenu::refresh()
{
    if (m_menu->isVisible())
        fill();
}

// Three cases: keys are listed under their heading; a finished load without keys gives a disabled
// line saying so; before that, only the file entry appears.
void KeyPickerMenu::fill()
{
    m_menu->clear();
    const std::vector<AgentKeys::Key> &keys = m_source.keys();
    if (!keys.empty()) {
        m_menu->addSection(tr("Chiavi di 1Password o dell'agente"));
        for (const AgentKeys::Key &key : keys) {
            // Copied into the action because `keys` refers to the source's own list, which may
            // have changed by the time the user clicks.
            const std::string line = key.line;
            // The comment comes from the agent: an "&" in it names no shortcut.
            m_menu->addAction(mnemonicSafe(qText(key.name) + QStringLiteral(" (") + qText(key.type) + QStringLiteral(")")),
                              this, [this, line] { m_choose(line); });
        }
        m_menu->addSeparator();
    } else if (m_source.loaded()) {
        m_menu->addAction(tr("Nessuna chiave nell'agente"))->setEnabled(false);
    }
    // Present in every case, so a key can be chosen without an agent. A cancelled dialog leaves
    // the current choice alone, as `m_choose` is not called.
    QAction *file = m_menu->addAction(tr("File di una chiave"), this, [this] {
        if (const auto chosen = chooseKeyFile(window()))
            m_choose(*chosen);
    });
    file->setObjectName(objectName() + QStringLiteral(".file"));
}

std::optional<std::string> KeyPickerMenu::chooseKeyFile(QWidget *parent)
{
    QFileDialog dialog(parent, tr("Scegli la chiave privata SSH"), QDir::home().filePath(QStringLiteral(".ssh")));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    // The proxy model below works only in Qt's own dialog; the system's would still list the
    // ".pub" files.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setProxyModel(new PrivateKeyFiles(&dialog));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return keyFileChoice(dialog.selectedFiles().front().toStdString());
}

std::string keyFileChoice(const std::string &path)
{
    std::string chosen = path;
    const std::string suffix = ".pub";
    // The size test keeps a bare ".pub" from being cut to an empty path. For "/k/id_rsa.pub" the
    // result is "/k/id_rsa" if stat() finds it, otherwise the ".pub" path stays.
    if (chosen.size() > suffix.size() && chosen.ends_with(suffix)) {
        const std::string privateKey = chosen.substr(0, chosen.size() - suffix.size());
        struct stat info {};
        if (::stat(privateKey.c_str(), &info) == 0)
            chosen = privateKey;
    }
    return abbreviatingWithTilde(chosen);
}

} // namespace pelmar::app
