// ImportShareSheet: what a share file would add to the library, and "Importa"; a sealed file
// first asks its passphrase. Every rule lives in ImportShareModel.
#pragma once

#include <QDialog>

#include "app/sharing/import_share_model.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace pelmar::app {

class ImportShareSheet : public QDialog {
    Q_OBJECT
public:
    ImportShareSheet(AppModel &app, ImportShareModel::Incoming incoming, QString name, QWidget *parent = nullptr);
    ImportShareSheet(AppModel &app, ShareFile file, QString name, QWidget *parent = nullptr);

    ImportShareModel &model() { return m_model; }

signals:
    void imported(const std::vector<Uuid> &ids);

private:
    void refresh();

    ImportShareModel m_model;
    QLabel *m_title = nullptr;
    QWidget *m_rows = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QLabel *m_empty = nullptr;
    QLabel *m_hosts = nullptr;
    QLabel *m_skipped = nullptr;
    QLabel *m_refused = nullptr;
    QWidget *m_passphrasePanel = nullptr;
    QLineEdit *m_passphrase = nullptr;
    QLabel *m_passphraseProblem = nullptr;
    QPushButton *m_open = nullptr;
    QPushButton *m_import = nullptr;
};

} // namespace pelmar::app
