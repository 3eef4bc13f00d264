/*
 * Keeps an editable copy of the mode, owner and group of the active pane's selection, with the
 * first selected item as the reference for starting values and for what counts as a change. A
 * change signal from the browser refreshes the items, and the edits are dropped when the side or
 * the paths differ. Setters alter the copy and announce it; apply turns the copy into one
 * permission change, hands it to the browser and stays busy until the callback reports back.
 */
#include "app/files/file_info_model.h"

#include <QDateTime>
#include <QLocale>
#include <QMimeDatabase>
#include <QPointer>

#include "app/files/file_browser_model.h"
#include "core/base/unicode.h"
#include "core/library/connection_profile.h"
#include "ssh/sftp/sftp_path.h"

namespace pelmar::app {

FileInfoModel::FileInfoModel(FileBrowserModel &browser, QObject *parent) : QObject(parent), m_browser(browser)
{
    connect(&browser, &FileBrowserModel::changed, this, [this] { follow(); });
    follow();
}

// Digits are folded from the left: "755" gives 7, then 7 * 8 + 5 = 61, then 61 * 8 + 5 = 493,
// which is 0755. A sign uses up one of the four characters, so "-00" gives 0 and "-755" is
// refused.
std::optional<std::uint32_t> FileInfoModel::parseOctal(const QString &text)
{
    if (text.size() < 3 || text.size() > 4)
        return std::nullopt;
    int start = 0;
    bool negative = false;
    if (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-')) {
        negative = text[0] == QLatin1Char('-');
        start = 1;
    }
    if (start >= text.size())
        return std::nullopt;
    std::uint32_t value = 0;
    for (int i = start; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('7'))
            return std::nullopt;
        value = value * 8 + std::uint32_t(c.unicode() - '0');
    }
    if ((negative && value != 0) || value > 07777)
        return std::nullopt;
    return value;
}

QString FileInfoModel::octalText(std::uint32_t mode)
{
    // Drops the file type bits and pads to four digits: 0100644 becomes "0644".
    return QString::number(mode & 07777, 8).rightJustified(4, QLatin1Char('0'));
}

// The items are replaced on each call, even when the identity is unchanged, so a reloaded listing
// moves the reference while typed edits survive. Once the listing shows an applied mode,
// hasChanges no longer counts it.
void FileInfoModel::follow()
{
    const FilePaneModel &pane = m_browser.pane(m_browser.active());
    QString identity = QLatin1String(m_browser.active() == FileSide::remote ? "remote" : "local");
    for (const auto &item : pane.selection())
        identity += QLatin1Char('\n') + QString::fromStdString(item.path);
    m_side = m_browser.active();
    m_items = pane.selection();
    if (identity != m_identity) {
        // Another side or other paths: the edits start again from the reference item.
        m_identity = identity;
        // Reads m_items, so they must have been replaced above.
        m_mode = originalMode();
        m_octal = octalText(m_mode);
        m_owner = m_items.empty() ? QString() : QString::fromStdString(m_items.front().owner.value_or(""));
        m_group = m_items.empty() ? QString() : QString::fromStdString(m_items.front().group.value_or(""));
        m_inherit = false;
        m_error.reset();
    }
    emit changed();
}

std::uint32_t FileInfoModel::originalMode() const
{
    // An empty selection, or a first item without permissions, starts from 0644.
    if (m_items.empty() || !m_items.front().permissions)
        return 0644;
    return *m_items.front().permissions & 07777;
}

bool FileInfoModel::containsFolders() const
{
    // A link to a folder does not count as a folder here.
    for (const auto &item : m_items)
        if (item.isDirectory && !item.isSymlink)
            return true;
    return false;
}

bool FileInfoModel::hasChanges() const
{
    if (m_items.empty())
        return false;
    const auto &reference = m_items.front();
    return m_mode != originalMode() || m_owner.toStdString() != reference.owner.value_or("") ||
           m_group.toStdString() != reference.group.value_or("") || m_inherit;
}

QString FileInfoModel::title() const
{
    if (m_items.size() == 1)
        return QString::fromStdString(m_items.front().name);
    return tr("%1 elementi").arg(m_items.size());
}

QString FileInfoModel::kind() const
{
    if (m_items.size() != 1)
        return {};
    const auto &item = m_items.front();
    if (item.isSymlink)
        return tr("Link simbolico");
    if (item.isDirectory)
        return tr("Cartella");
    const QString name = QString::fromStdString(item.name);
    // MatchExtension judges by name alone, without opening the file, which suits a server item
    // whose path is not a local one.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    if (type.isValid() && !type.isDefault() && !type.comment().isEmpty())
        return type.comment();
    // A dot in first place does not start an extension: ".bashrc" has none, and "data.xyz" is
    // shown as XYZ if no type is known for it.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? name.mid(dot + 1) : QString();
    return extension.isEmpty() ? tr("Documento") : extension.toUpper();
}

QString FileInfoModel::sizeText() const
{
    // A single item of known size 0 still shows its size; in a multiple selection unknown sizes
    // add 0 and a total of 0 is left blank.
    if (m_items.size() == 1)
        return m_items.front().size ? QString::fromStdString(byteCountText(*m_items.front().size)) : QString();
    std::int64_t total = 0;
    for (const auto &item : m_items)
        total += item.size.value_or(0);
    return total >= 1 ? QString::fromStdString(byteCountText(total)) : QString();
}

QString FileInfoModel::folderText() const
{
    return m_items.size() == 1 ? QString::fromStdString(SFTPPath::parent(m_items.front().path)) : QString();
}

QString FileInfoModel::modifiedText() const
{
    if (m_items.size() != 1 || !m_items.front().modified)
        return {};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_items.front().modified->time_since_epoch()).count();
    return tr("Modificato %1").arg(QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms), QLocale::ShortFormat));
}

QString FileInfoModel::symbolicText() const
{
    FileItem shown;
    shown.permissions = m_mode;
    return QString::fromStdString(shown.permissionString());
}

QString FileInfoModel::placeholderText()
{
    return tr("Seleziona un file o una cartella per vederne informazioni e permessi.");
}

void FileInfoModel::setOctal(const QString &text)
{
    m_octal = text;
    // The field is never rewritten while the user types: a text that does not parse keeps the mode.
    if (auto value = parseOctal(text))
        m_mode = *value;
    emit changed();
}

void FileInfoModel::setBit(std::uint32_t bit, bool on)
{
    // Starts from the last valid mode and rewrites the octal text: 0644 with 0100 on becomes
    // "0744", even if the field held an unfinished number.
    m_mode = on ? (m_mode | bit) : (m_mode & ~bit);
    m_octal = octalText(m_mode);
    emit changed();
}

void FileInfoModel::setOwner(const QString &owner)
{
    m_owner = owner;
    emit changed();
}

void FileInfoModel::setGroup(const QString &group)
{
    m_group = group;
    emit changed();
}

void FileInfoModel::setInherit(bool inherit)
{
    m_inherit = inherit;
    emit changed();
}

PermissionChange FileInfoModel::change(bool recursive) const
{
    PermissionChange change;
    // The mode goes out even when untouched, so a multiple selection is sent with the first item's
    // mode. Owner and group are set just when they differ from the first item's.
    change.mode = m_mode;
    if (!m_items.empty()) {
        const auto &reference = m_items.front();
        if (m_owner.toStdString() != reference.owner.value_or(""))
            change.owner = trimmingSpacesAndTabs(m_owner.toStdString());
        if (m_group.toStdString() != reference.group.value_or(""))
            change.group = trimmingSpacesAndTabs(m_group.toStdString());
    }
    change.recursive = recursive;
    change.inherit = m_inherit;
    return change;
}

void FileInfoModel::apply(bool recursive)
{
    if (m_items.empty() || m_applying)
        return;
    // Taken before anyone is told: an observer may move the focus, and with it the active pane.
    const PermissionChange applied = change(recursive);
    const std::vector<FileItem> items = m_items;
    const FileSide side = m_side;
    // Blocks a second apply until the callback clears it; changing the selection does not.
    m_applying = true;
    m_error.reset();
    emit changed();
    QPointer<FileInfoModel> self(this);
    m_browser.applyPermissions(applied, items, side, [self](std::optional<QString> error) {
        // A running apply is not cancelled when the inspector goes; its notice still arrives.
        if (!self)
            return;
        self->m_applying = false;
        self->m_error = std::move(error);
        emit self->changed();
    });
}

} // namespace pelmar::app
