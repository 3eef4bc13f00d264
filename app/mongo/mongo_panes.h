// The index pane (one selectable text per index of the collection) and the command pane (the
// command above, the reply below, in a split whose share is the "mongoCommandFraction" setting)
// of a MongoDB window.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class JsonTextView;
class MongoWorkspaceModel;
class ResizableSplit;

class MongoIndexPane : public QWidget {
    Q_OBJECT
public:
    explicit MongoIndexPane(MongoWorkspaceModel &model, QWidget *parent = nullptr);
    void refresh();
    QStringList shownTexts() const;

private:
    MongoWorkspaceModel &m_model;
    QVBoxLayout *m_rows = nullptr;
    std::vector<std::string> m_shown;
};

class MongoCommandPane : public QWidget {
    Q_OBJECT
public:
    static constexpr double defaultFraction = 0.35;

    MongoCommandPane(MongoWorkspaceModel &model, SettingsStore *settings, QWidget *parent = nullptr);
    ~MongoCommandPane() override;
    void refresh();
    // "Comando su " and the database the command runs on.
    static QString headerText(const MongoWorkspaceModel &model);

    QLabel *header() const { return m_header; }
    JsonTextView *editor() const { return m_editor; }
    JsonTextView *output() const { return m_output; }
    QPushButton *runButton() const { return m_run; }
    ResizableSplit *split() const { return m_split; }

private:
    MongoWorkspaceModel &m_model;
    SettingsStore *m_settings;
    int m_settingsToken = -1;
    QLabel *m_header = nullptr;
    JsonTextView *m_editor = nullptr;
    JsonTextView *m_output = nullptr;
    QPushButton *m_run = nullptr;
    ResizableSplit *m_split = nullptr;
};

} // namespace pelmar::app
