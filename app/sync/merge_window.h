// SyncMergeWindow: the single "syncMerge" window. It shows a waiting first merge: the login
// questions, the rows of differing settings with "Tieni", the additions that need no question,
// and "Annulla" / "Unisci". Every way of closing it that is not "Unisci" cancels the merge.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;

namespace pelmar::app {

class SyncMergeModel;

class SyncMergeWindow : public QWidget {
    Q_OBJECT
public:
    // Owns the model.
    explicit SyncMergeWindow(SyncMergeModel *model, QWidget *parent = nullptr);

    SyncMergeModel &model() { return *m_model; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    void refresh();

    SyncMergeModel *m_model;
    QWidget *m_content = nullptr;
    QScrollArea *m_scroll = nullptr;
    QLabel *m_hint = nullptr;
    QPushButton *m_commit = nullptr;
};

} // namespace pelmar::app
