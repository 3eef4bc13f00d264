// RedisValueView: the right-hand pane of a Redis window: the selected key's header (type badge,
// name edited in place to rename, TTL edited in place, delete) over its value laid out by type:
// the string editor with its JSON tools, the tables of lists, sets, sorted sets and hashes, the
// entries of a stream. Only the selected key's own value is ever shown under its header.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableView;
class QToolButton;
class QTreeWidget;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class JsonTextView;
class RedisPairTableModel;
class RedisStringEditorModel;
class RedisTypeBadge;
class RedisWorkspaceModel;
class UnavailableNotice;

class RedisValueView : public QWidget {
    Q_OBJECT
public:
    // `confirmDelete` asks the window to confirm the deletion of the selected key.
    RedisValueView(RedisWorkspaceModel &model, SettingsStore *settings, std::function<void()> confirmDelete,
                   QWidget *parent = nullptr);
    ~RedisValueView() override;

    RedisStringEditorModel &editor() { return *m_editor; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refreshHeader();
    void resetFields();
    void refreshValue();
    void refreshEditor();

    QPointer<RedisWorkspaceModel> m_model;
    std::function<void()> m_confirmDelete;
    RedisStringEditorModel *m_editor = nullptr;
    // The key and TTL the fields were last reset for.
    std::optional<std::string> m_resetKey;
    std::int64_t m_resetTTL = -3;
    bool m_dark = false;
    bool m_replacingText = false;

    QStackedWidget *m_pane = nullptr;
    UnavailableNotice *m_noSelection = nullptr;
    QWidget *m_keyPane = nullptr;
    RedisTypeBadge *m_badge = nullptr;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_ttl = nullptr;
    QToolButton *m_delete = nullptr;
    QStackedWidget *m_content = nullptr;
    QWidget *m_editorPage = nullptr;
    JsonTextView *m_text = nullptr;
    QLabel *m_size = nullptr;
    QLabel *m_jsonTag = nullptr;
    QPushButton *m_format = nullptr;
    QPushButton *m_loadWhole = nullptr;
    QPushButton *m_revert = nullptr;
    QLabel *m_binaryNote = nullptr;
    QPushButton *m_save = nullptr;
    QTableView *m_table = nullptr;
    RedisPairTableModel *m_tableModel = nullptr;
    QTreeWidget *m_stream = nullptr;
    QWidget *m_loading = nullptr;
    UnavailableNotice *m_notFound = nullptr;
};

} // namespace pelmar::app
