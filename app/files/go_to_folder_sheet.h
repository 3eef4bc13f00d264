// GoToFolderSheet: "Vai alla cartella": the sheet that asks for a folder to show in one pane,
// opened on that pane's folder; "Vai" opens the typed folder there (a leading "~" is this
// computer's home on its own pane only) and a blank field closes without moving.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "app/files/file_command.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace pelmar::app {

class FileBrowserModel;

// What "Vai" does with the typed text: nothing for a blank one, else the folder to open or the
// reason it cannot be opened.
struct GoToTarget {
    std::optional<std::string> folder;
    std::optional<QString> problem;
};
GoToTarget goToTarget(const QString &typed, FileSide side, const std::string &home);

class GoToFolderSheet : public QDialog {
    Q_OBJECT
public:
    GoToFolderSheet(FileBrowserModel &browser, FileSide side, QWidget *parent = nullptr);

    QLineEdit *pathField() const { return m_path; }
    QLabel *problemLabel() const { return m_problem; }
    QPushButton *goButton() const { return m_go; }

private:
    void go();

    FileBrowserModel &m_browser;
    const FileSide m_side;
    QLineEdit *m_path = nullptr;
    QLabel *m_problem = nullptr;
    QPushButton *m_go = nullptr;
};

} // namespace pelmar::app
