// HostEditorSheet: the window-modal sheet over HostEditorModel: name and environment, the
// connection from an alias of ~/.ssh/config or typed by hand, the password, the SFTP accesses (each
// edited in the access editor), the options, and the bar with the test, "Annulla" and the save.
#pragma once

#include <QDialog>
#include <memory>

#include "app/server_editor/host_editor_model.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace pelmar::app {

class InlineTestRow;
class KeyPickerMenu;
class PathRow;

class HostEditorSheet : public QDialog {
    Q_OBJECT
public:
    HostEditorSheet(std::unique_ptr<HostEditorModel> model, QWidget *parent = nullptr);
    ~HostEditorSheet() override;

    HostEditorModel &model() { return *m_model; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void refreshAccesses();
    void openAccessEditor();

    std::unique_ptr<HostEditorModel> m_model;
    QLineEdit *m_name = nullptr;
    QComboBox *m_environment = nullptr;
    QButtonGroup *m_modes = nullptr;
    QFormLayout *m_connection = nullptr;
    QLineEdit *m_host = nullptr;
    QLineEdit *m_port = nullptr;
    QLineEdit *m_user = nullptr;
    PathRow *m_key = nullptr;
    KeyPickerMenu *m_keyChooser = nullptr;
    QLineEdit *m_jumpHost = nullptr;
    QComboBox *m_alias = nullptr;
    QLabel *m_inputProblem = nullptr;
    QLabel *m_connectionFooter = nullptr;
    QLineEdit *m_password = nullptr;
    QCheckBox *m_savesPassword = nullptr;
    QVBoxLayout *m_accessRows = nullptr;
    QLabel *m_accessesFooter = nullptr;
    QCheckBox *m_monitored = nullptr;
    QLabel *m_optionsFooter = nullptr;
    QLabel *m_saveProblem = nullptr;
    InlineTestRow *m_test = nullptr;
    QPushButton *m_save = nullptr;
    // The accesses the rows show, to rebuild them only when the list changed.
    std::vector<SSHFileAccess> m_shownAccesses;
    bool m_refreshing = false;
};

} // namespace pelmar::app
