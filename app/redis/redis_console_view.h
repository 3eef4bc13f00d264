// RedisConsoleView: the command console of a Redis window: the transcript of the commands typed so
// far with their replies (prompts of the current database, commands in green, errors in red) over
// one input line. Splitting, refusing, guarding and running belong to the window model.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace pelmar::app {

class RedisWorkspaceModel;

class RedisConsoleView : public QWidget {
    Q_OBJECT
public:
    explicit RedisConsoleView(RedisWorkspaceModel &model, QWidget *parent = nullptr);

    static QString entryPrompt(int database);
    static QString inputPrompt(int database);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyColours();
    void refreshTranscript();
    void appendEntries(std::size_t from);

    QPointer<RedisWorkspaceModel> m_model;
    QPlainTextEdit *m_transcript = nullptr;
    QLabel *m_prompt = nullptr;
    QLineEdit *m_line = nullptr;
    QPushButton *m_clear = nullptr;
    // Shown while a command runs.
    QLabel *m_busy = nullptr;
    // The lines typed, oldest first, and the one recalled (the history's size: none).
    static constexpr qsizetype historyLimit = 500;
    QStringList m_history;
    qsizetype m_recalled = 0;
    QString m_draft;
    std::size_t m_shownEntries = 0;
    int m_shownDatabase = -1;
    bool m_dark = false;
};

} // namespace pelmar::app
