// SSHImportSheet: the window-modal sheet that lists the Host entries of ~/.ssh/config for import,
// several at once, those already saved marked "Già presente", and imports the chosen ones. The
// list is a view of one model filled in one reset and drawn by a delegate, whatever the count.
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "app/server_editor/ssh_import_model.h"

class QLabel;
class QListView;
class QPushButton;

namespace pelmar::app {

class SSHImportSheet : public QDialog {
    Q_OBJECT
public:
    SSHImportSheet(AppModel &app, SSHImportModel::Reader read = {}, QWidget *parent = nullptr);
    ~SSHImportSheet() override;

    SSHImportModel &model() { return *m_model; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    // The saved servers, in file order.
    void imported(const std::vector<Uuid> &ids);

private:
    void refresh();
    void takeSelection();

    std::unique_ptr<SSHImportModel> m_model;
    SSHImportRows *m_rows = nullptr;
    QListView *m_list = nullptr;
    QWidget *m_empty = nullptr;
    QPushButton *m_import = nullptr;
    bool m_refreshing = false;
};

} // namespace pelmar::app
