// SyncMergeWindow: the single "syncMerge" window. It shows a waiting first merge: the login
// questions, the rows of differing settings with "Tieni", the additions that need no question,
// and "Annulla" / "Unisci". Every way of closing it that is not "Unisci" cancels the merge.
#pragma once

#include <QWidget>

class QLabel;
class QListView;
class QPushButton;
class QToolButton;

namespace pelmar::app {

class SyncMergeModel;
class SyncMergeRowDelegate;

class SyncMergeWindow : public QWidget {
    Q_OBJECT
public:
    // Owns the model.
    explicit SyncMergeWindow(SyncMergeModel *model, QWidget *parent = nullptr);

    SyncMergeModel &model() { return *m_model; }
    QListView &list() { return *m_list; }
    SyncMergeRowDelegate &rowDelegate() { return *m_delegate; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();

    SyncMergeModel *m_model;
    QListView *m_list = nullptr;
    SyncMergeRowDelegate *m_delegate = nullptr;
    QToolButton *m_chooseAll = nullptr;
    QLabel *m_hint = nullptr;
    QPushButton *m_commit = nullptr;
};

} // namespace pelmar::app
