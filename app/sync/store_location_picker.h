// Where cloud data lives, as the user chooses it in a settings form: a folder that another
// program keeps in sync (or that the people sharing reach), or a WebDAV collection with its user.
// The same form serves the sync store and the share location, each with its own settings keys;
// the WebDAV password goes to the system keyring and never into the settings.
#pragma once

#include <QWidget>

#include "app/sync/store_place.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pelmar::app {

class AppModel;

class StoreLocationPicker : public QWidget {
    Q_OBJECT
public:
    struct Texts {
        QString objectPrefix;      // "settings.sync": settings.syncLocation, settings.syncFolder, …
        QString question;          // the label before the kind's choice
        QString folderChoice;      // the kind's entry for a folder
        QString folderDialogTitle; // the folder dialog's title
        std::string keyringLabel;  // the keyring item's label, before the address
    };
    static Texts cloudSyncTexts();
    static Texts shareTexts();

    StoreLocationPicker(AppModel &app, StorePlaceKeys keys, Texts texts, QWidget *parent = nullptr);
    ~StoreLocationPicker() override;

private:
    void refresh();
    void chooseFolder();
    void useServer();
    void showProblem(const QString &text);

    AppModel &m_app;
    StorePlaceKeys m_keys;
    Texts m_texts;
    QComboBox *m_kind;
    QWidget *m_folderPanel;
    QLabel *m_folder;
    QWidget *m_serverPanel;
    QLineEdit *m_url;
    QLineEdit *m_user;
    QLineEdit *m_password;
    QLabel *m_problem;
    int m_observer = 0;
};

} // namespace pelmar::app
