// BackupSheet: the sheet of one backup or restore (BackupSheetModel): header, the choices of the
// mode, where the tools run and the tool check, the status of the run, and the buttons of the
// phase ("Interrompi" while it runs).
#pragma once

#include <QDialog>
#include <functional>

#include "app/transfer/backup_sheet_model.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace pelmar::app {

class BackupSheet : public QDialog {
    Q_OBJECT
public:
    BackupSheet(AppModel &app, ConnectionProfile profile, std::string database, BackupSheetModel::Mode mode,
                BackupSheetModel::Services services = {}, QWidget *parent = nullptr);

    BackupSheetModel &model() { return m_model; }
    // The file dialogs, replaceable by tests and scenes: the chosen path, or none.
    std::function<std::optional<std::string>(const QString &suggested)> askSavePath;
    std::function<std::optional<std::string>()> askRestoreFile;

protected:
    void reject() override;

private:
    void update();
    void start();

    BackupSheetModel m_model;
    QLabel *m_title;
    QComboBox *m_format = nullptr;
    QCheckBox *m_schemaOnly = nullptr;
    QCheckBox *m_dataOnly = nullptr;
    QLabel *m_file = nullptr;
    QLabel *m_fileFormat = nullptr;
    QLineEdit *m_target = nullptr;
    QCheckBox *m_safetyCopy = nullptr;
    QCheckBox *m_replace = nullptr;
    QLineEdit *m_password;
    QLabel *m_runsOn;
    QLabel *m_tool;
    QCheckBox *m_production = nullptr;
    QFormLayout *m_form;
    QWidget *m_formBox;
    QLabel *m_status;
    QProgressBar *m_busy;
    QPushButton *m_reveal;
    QPushButton *m_useCopy;
    QPushButton *m_cancel;
    QPushButton *m_run;
    QPushButton *m_stop;
    QPushButton *m_close;
    QTimer *m_tick;
};

} // namespace pelmar::app
