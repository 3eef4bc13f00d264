// ConnectionEditorSheet: the window-modal sheet over ConnectionEditorModel. It lays the model's
// sections out as forms, keeps each row's widget in step with the model and forwards input; the
// file, colour and image dialogs hand their results to the model.
#pragma once

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <memory>

#include "app/connection_editor/connection_editor_model.h"

class QFormLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace pelmar::app {

class ConnectionEditorSheet : public QDialog {
    Q_OBJECT
public:
    ConnectionEditorSheet(std::unique_ptr<ConnectionEditorModel> model, QWidget *parent = nullptr);
    ~ConnectionEditorSheet() override;

    ConnectionEditorModel &model() { return *m_model; }
    // The widget of a row, for tests and screenshots.
    QWidget *rowWidget(const QString &key) const { return m_rows.value(key).field; }

    void done(int result) override;

    // A saved connection has one editor at a time, whichever window opened it: the open editor of
    // `connection` of `app`'s library (visible, in any window), or none.
    static ConnectionEditorSheet *openEditorOf(const AppModel &app, const Uuid &connection);
    // Brings the open editor of `connection` to the front, with the window it sits on; false when
    // no editor of it is open.
    static bool bringForward(const AppModel &app, const Uuid &connection);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct RowWidgets {
        QLabel *label = nullptr;
        QWidget *field = nullptr;
        QLabel *reason = nullptr;
    };
    struct SectionWidgets {
        QWidget *box = nullptr;
        QLabel *header = nullptr;
        QFormLayout *form = nullptr;
        QLabel *footer = nullptr;
        QStringList rows;
    };

    void refresh();
    void takeRows(SectionWidgets &widgets);
    SectionWidgets &section(const QString &key);
    RowWidgets &row(const QString &key);
    QWidget *makeField(const QString &key, RowWidgets &widgets);
    void updateRow(const ConnectionEditorModel::Row &row, RowWidgets &widgets);
    void chooseIcon();
    // The server editor over this sheet; its save reaches the model.
    void openServerEditor(const SSHHostProfile &server, bool isNew);
    QPixmap iconPreview() const;

    std::unique_ptr<ConnectionEditorModel> m_model;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_sections = nullptr;
    QHash<QString, SectionWidgets> m_sectionWidgets;
    QHash<QString, RowWidgets> m_rows;
    QPushButton *m_testAll = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
    QLabel *m_saveProblem = nullptr;
    bool m_refreshing = false;
};

} // namespace pelmar::app
