// RedisStringEditorModel: the string editor of the Redis value view: the edited text beside the
// stored value's text, whether it may be edited and saved, and the JSON facts of the text (a JSON
// document to colour and tag, its formatted form). The facts are worked out off the GUI thread,
// once per revision of the text and only after typing pauses, so a value of many megabytes costs
// nothing per keystroke; facts of an older revision are never shown for a newer text.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

namespace pelmar::app {

struct JsonFacts {
    bool isDocument = false;
    std::optional<QString> formatted;
};

class RedisStringEditorModel : public QObject {
    Q_OBJECT
public:
    static constexpr int typingPause = 250; // ms

    explicit RedisStringEditorModel(QObject *parent = nullptr);

    // A stored value loaded for `key`: a new key replaces the text, a reload of the same key
    // keeps what is typed.
    void showStored(const std::string &key, const std::string &bytes);
    const std::optional<std::string> &key() const { return m_key; }
    const QString &text() const { return m_text; }
    void setText(const QString &text);
    const QString &storedText() const { return m_storedText; }
    qint64 storedSize() const { return m_storedSize; }
    bool isPlain() const { return m_plain; }
    void setReadOnly(bool readOnly);
    void setSaving(bool saving);

    bool isEditable() const { return m_plain && !m_readOnly; }
    bool canSave() const { return m_plain && !m_readOnly && !m_saving && m_text != m_storedText; }
    bool canRevert() const { return m_text != m_storedText; }
    // JSON facts of the current text; none until they are known for this revision.
    const std::optional<JsonFacts> &facts() const { return m_facts; }
    bool showsJSONTag() const { return m_facts && m_facts->isDocument; }
    bool offersFormatting() const;
    void format();
    void revert();
    quint64 revision() const { return m_revision; }
    // How many times the facts were worked out (each revision at most once).
    int analyses() const { return m_analyses; }

    static JsonFacts analyse(const QString &text);
    QString sizeText() const;

signals:
    void changed();
    // The text was replaced from outside the editor (a new key, a format, a revert).
    void textReplaced();

private:
    void textChangedFromHere(bool immediate);
    void analyseNow();

    std::optional<std::string> m_key;
    QString m_text;
    QString m_storedText;
    qint64 m_storedSize = 0;
    bool m_plain = true;
    bool m_readOnly = false;
    bool m_saving = false;
    quint64 m_revision = 0;
    std::optional<JsonFacts> m_facts;
    QTimer m_pause;
    int m_analyses = 0;
};

} // namespace pelmar::app
