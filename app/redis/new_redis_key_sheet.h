// NewRedisKeySheet: the sheet that creates one key from a name, one of five types and one value
// (the first element of a collection). The write guard's questions of its creation show over the
// sheet itself, so that the creation never waits on a question hidden behind it.
#pragma once

#include <QDialog>
#include <QPointer>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace pelmar::app {

class RedisWorkspaceModel;
class WriteGuardPrompt;

class NewRedisKeySheet : public QDialog {
    Q_OBJECT
public:
    explicit NewRedisKeySheet(RedisWorkspaceModel &model, QWidget *parent = nullptr);
    ~NewRedisKeySheet() override;

    WriteGuardPrompt *guardPrompt() const { return m_prompt.get(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void create();

    QPointer<RedisWorkspaceModel> m_model;
    std::unique_ptr<WriteGuardPrompt> m_prompt;
    QLineEdit *m_name = nullptr;
    QComboBox *m_type = nullptr;
    QLabel *m_valueLabel = nullptr;
    QPlainTextEdit *m_value = nullptr;
    QPushButton *m_create = nullptr;
    bool m_creating = false;
    bool m_dark = false;
};

} // namespace pelmar::app
