// FileInfoModel: the inspector of a file browser: what the active pane's selection is (name or
// count, kind, size, folder, date) and the editing of its mode, owner, group and inheritance,
// applied as one permission change. Its edits start again whenever the side or the selected
// paths change.
#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <vector>

#include "app/files/file_command.h"
#include "ssh/files/file_permissions.h"

namespace pelmar::app {

class FileBrowserModel;

class FileInfoModel : public QObject {
    Q_OBJECT
public:
    explicit FileInfoModel(FileBrowserModel &browser, QObject *parent = nullptr);

    // The octal text that sets the mode: 3 or 4 characters, base 8, at most 7777; an optional
    // "+", or "-" for 0 only. Absent for anything else.
    static std::optional<std::uint32_t> parseOctal(const QString &text);
    static QString octalText(std::uint32_t mode);

    bool isEmpty() const { return m_items.empty(); }
    FileSide side() const { return m_side; }
    const std::vector<FileItem> &items() const { return m_items; }
    std::uint32_t mode() const { return m_mode; }
    const QString &octal() const { return m_octal; }
    const QString &owner() const { return m_owner; }
    const QString &group() const { return m_group; }
    bool inherit() const { return m_inherit; }
    bool isApplying() const { return m_applying; }
    const std::optional<QString> &error() const { return m_error; }

    std::uint32_t originalMode() const;
    bool containsFolders() const;
    bool hasChanges() const;
    QString title() const;
    QString kind() const;
    QString sizeText() const;
    QString folderText() const;
    QString modifiedText() const;
    QString symbolicText() const;
    static QString placeholderText();

    void setOctal(const QString &text);
    void setBit(std::uint32_t bit, bool on);
    void setOwner(const QString &owner);
    void setGroup(const QString &group);
    void setInherit(bool inherit);
    PermissionChange change(bool recursive) const;
    void apply(bool recursive);

signals:
    void changed();

private:
    void follow();

    FileBrowserModel &m_browser;
    QString m_identity;
    FileSide m_side = FileSide::remote;
    std::vector<FileItem> m_items;
    std::uint32_t m_mode = 0644;
    QString m_octal;
    QString m_owner;
    QString m_group;
    bool m_inherit = false;
    bool m_applying = false;
    std::optional<QString> m_error;
};

} // namespace pelmar::app
