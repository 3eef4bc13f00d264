// ImportCSVSheet: the CSV import sheet (ImportCSVModel): the file, encoding, delimiter and the two
// toggles, one picker per file column with its sample, the rows to import, the reading of the
// file with its progress and "Interrompi", the block progress, and the result page. The write guard's questions appear over the sheet.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>

#include "app/transfer/import_csv_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace pelmar::app {

class WriteGuardPrompt;

class ImportCSVSheet : public QDialog {
    Q_OBJECT
public:
    ImportCSVSheet(WriteGuard &guard, ConnectionProfile profile, std::shared_ptr<SQLSession> browser, DBObjectRef table,
                   bool safetyCopies, QWidget *parent = nullptr);
    ~ImportCSVSheet() override;

    ImportCSVModel &model() { return m_model; }
    // The file chooser, replaceable by tests and scenes: the chosen path, or none.
    std::function<std::optional<std::string>()> askFile;
    // Loads the columns, then opens the chooser when there is no file yet.
    void begin();
    void chooseFile();

protected:
    void reject() override;

private:
    void rebuildColumns();
    void update();

    ImportCSVModel m_model;
    std::unique_ptr<WriteGuardPrompt> m_prompt;
    QStackedWidget *m_pages;
    QLabel *m_file;
    QComboBox *m_encoding;
    QComboBox *m_delimiter;
    QCheckBox *m_header;
    QCheckBox *m_emptyIsNull;
    QWidget *m_columnsBox;
    QVBoxLayout *m_columnsLayout;
    QLabel *m_footer;
    QPushButton *m_import;
    QProgressBar *m_progress;
    QLabel *m_status;
    QProgressBar *m_readingProgress;
    QLabel *m_readingStatus;
    QPushButton *m_stopReading;
    QLabel *m_resultSymbol;
    QLabel *m_resultText;
    QPushButton *m_back;
    QTimer *m_tick;
    std::vector<QComboBox *> m_pickers;
};

} // namespace pelmar::app
