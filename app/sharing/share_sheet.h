// ShareSheet: hands saved databases to other people. Two method cards ("File", "Cloud"); the file
// method's passwords toggle with the passphrase that seals them, and "Salva file"; the cloud
// method's share location, invitation link with "Copia" and "Invia per e-mail", and "Smetti di
// condividere". Every rule lives in ShareSheetModel.
#pragma once

#include <QDialog>

#include "app/sharing/share_sheet_model.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace pelmar::app {

class MethodCard;

class ShareSheet : public QDialog {
    Q_OBJECT
public:
    ShareSheet(AppModel &app, std::set<Uuid> ids, QWidget *parent = nullptr);

    ShareSheetModel &model() { return m_model; }

private:
    QWidget *buildFilePanel();
    QWidget *buildCloudPanel(AppModel &app);
    void refresh();
    void saveFile();

    ShareSheetModel m_model;
    QLabel *m_title = nullptr;
    MethodCard *m_fileCard = nullptr;
    MethodCard *m_cloudCard = nullptr;
    QStackedWidget *m_sections = nullptr;
    QCheckBox *m_includePasswords = nullptr;
    QWidget *m_passphrasePanel = nullptr;
    QLineEdit *m_passphrase = nullptr;
    QLineEdit *m_repeated = nullptr;
    QLabel *m_fileFooter = nullptr;
    QLabel *m_cloudText = nullptr;
    QWidget *m_locationPicker = nullptr;
    QLabel *m_location = nullptr;
    QWidget *m_sharedRow = nullptr;
    QPushButton *m_stop = nullptr;
    QLabel *m_stopping = nullptr;
    QPushButton *m_invite = nullptr;
    QWidget *m_linkRow = nullptr;
    QLineEdit *m_link = nullptr;
    QLabel *m_cloudFooter = nullptr;
    QLabel *m_problem = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace pelmar::app
