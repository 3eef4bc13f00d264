// TablePlusImportSheet: the three screens of the TablePlus import over TablePlusImportModel: the
// source (export file and password, or this computer's TablePlus data), the list to tick, the
// summary.
#pragma once

#include <QDialog>

#include "app/library/tableplus_import_model.h"

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;

namespace pelmar::app {

class CheckableRowsModel;

class TablePlusImportSheet : public QDialog {
    Q_OBJECT
public:
    // Reads this computer's TablePlus data unless `local` is given.
    TablePlusImportSheet(AppModel &app, QWidget *parent = nullptr,
                         std::optional<std::vector<TablePlusConnection>> local = std::nullopt);

    TablePlusImportModel &model() { return m_model; }
    void refresh();

signals:
    void imported(const std::vector<Uuid> &ids);

private:
    void buildSource();
    void buildList();
    void buildSummary();
    void fillList();

    TablePlusImportModel m_model;
    QStackedWidget *m_screens = nullptr;
    QLabel *m_fileName = nullptr;
    QWidget *m_passwordRow = nullptr;
    QLineEdit *m_password = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_open = nullptr;
    QListView *m_list = nullptr;
    CheckableRowsModel *m_rows = nullptr;
    // The id of each listed row.
    std::vector<Uuid> m_rowIDs;
    QLabel *m_listNote = nullptr;
    QPushButton *m_import = nullptr;
    QLabel *m_summaryTitle = nullptr;
    QLabel *m_summaryLines = nullptr;
    int m_listedCount = -1;
};

} // namespace pelmar::app
