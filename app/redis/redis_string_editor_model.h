// RedisStringEditorModel: the string editor of the Redis value view: the edited text beside the
// stored value's text, whether it may be edited and saved, and the JSON facts of the text (a JSON
// document to colour and tag, its formatted form). The facts are worked out off the GUI thread,
// once per revision of the text and only after typing pauses, so a value of many megabytes costs
// nothing per keystroke; facts of an older revision are never shown for a newer text.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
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
    // `wholeSize` set: `bytes` is only the start of the value, which is then shown read-only.
    void showStored(const std::string &key, const std::string &bytes,
                    std::optional<std::uint64_t> wholeSize = std::nullopt);
    bool isPartial() const { return m_wholeSize.has_value(); }
    const std::optional<std::string> &key() const { return m_key; }
    // The text to save: the stored text with the user's edit spliced in. An editor widget reads
    // some characters back as others (a no-break space as a space, CR LF and line separators as
    // line ends): only the span the user changed comes from the widget, the rest stays as given.
    const QString &text() const { return m_text; }
    // The widget's text after the user typed.
    void setText(const QString &widgetText);
    // The widget's text right after it was given text() (on textReplaced).
    void widgetShows(const QString &widgetText);
    // `now`, the widget's text, as an edit of `base`, which the widget read back as `shown`: the
    // span where `now` differs from `shown`, put in place in `base`. `now` itself when `shown`
    // is no reading of `base` the splice knows.
    static QString splice(const QString &base, const QString &shown, const QString &now);
    // The JSON text indented, its tokens kept as they are (member order, repeated names, number
    // spellings, string escapes); none when the text is no JSON document.
    static std::optional<QString> reindented(const QString &text);
    const QString &storedText() const { return m_storedText; }
    qint64 storedSize() const { return m_storedSize; }
    bool isPlain() const { return m_plain; }
    void setReadOnly(bool readOnly);
    void setSaving(bool saving);

    bool isEditable() const { return m_plain && !m_readOnly && !m_wholeSize; }
    bool canSave() const { return isEditable() && !m_saving && m_text != m_storedText; }
    bool canRevert() const { return m_text != m_storedText; }
    // JSON facts of the current text; none until they are known for this revision.
    const std::optional<JsonFacts> &facts() const { return m_facts; }
    bool showsJSONTag() const { return m_facts && m_facts->isDocument; }
    // Only where indenting changes no data: the text is a JSON document, read whole and editable.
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
    // What the widget was last given and how it read it back, and its text since.
    QString m_given;
    std::optional<QString> m_shown;
    QString m_widgetText;
    QString m_storedText;
    qint64 m_storedSize = 0;
    std::optional<std::uint64_t> m_wholeSize;
    bool m_plain = true;
    bool m_readOnly = false;
    bool m_saving = false;
    quint64 m_revision = 0;
    std::optional<JsonFacts> m_facts;
    QTimer m_pause;
    int m_analyses = 0;
};

} // namespace pelmar::app
