// FileInfoPanel: the inspector under the panes: the selection's description, the matrix of the
// twelve mode bits beside the octal field, owner and group, inheritance on the server, and the
// two apply buttons; everything it shows and does is its FileInfoModel's.
#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;

namespace pelmar::app {

class FileBrowserModel;
class FileInfoModel;

class FileInfoPanel : public QWidget {
    Q_OBJECT
public:
    explicit FileInfoPanel(FileBrowserModel &browser, QWidget *parent = nullptr);

    FileInfoModel &model() { return *m_model; }

private:
    void refresh();

    FileBrowserModel &m_browser;
    FileInfoModel *m_model = nullptr;
    QStackedLayout *m_stack = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_kind = nullptr;
    QLabel *m_size = nullptr;
    QLabel *m_folder = nullptr;
    QLabel *m_modified = nullptr;
    QPushButton *m_preview = nullptr;
    std::vector<std::pair<std::uint32_t, QCheckBox *>> m_bits;
    QLineEdit *m_octal = nullptr;
    QLabel *m_symbolic = nullptr;
    QLineEdit *m_owner = nullptr;
    QLineEdit *m_group = nullptr;
    QCheckBox *m_inherit = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_applyInside = nullptr;
    QPushButton *m_apply = nullptr;
};

} // namespace pelmar::app
