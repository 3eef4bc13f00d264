// The string editor's rules and its cached JSON facts.
#include "app/redis/redis_string_editor_model.h"

#include <algorithm>
#include <vector>

#include "app/grid/json_text.h"
#include "app/redis/redis_workspace_model.h"
#include "app/kit/task.h"
#include "core/base/unicode.h"
#include "core/session/key_value_session.h"

namespace pelmar::app {

// Keeps the edited text beside the stored value's text and derives from both what the editor may
// offer. Stored values enter through showStored and typing through setText, while format and
// revert replace the text from here. Each of these changes passes through textChangedFromHere,
// which raises the revision, drops the old JSON facts and arranges a new analysis. After
// textReplaced, the owner has to give the widget's reading to widgetShows, because setText
// measures later edits against it.
RedisStringEditorModel::RedisStringEditorModel(QObject *parent) : QObject(parent)
{
    m_pause.setSingleShot(true);
    m_pause.setInterval(typingPause);
    connect(&m_pause, &QTimer::timeout, this, &RedisStringEditorModel::analyseNow);
}

JsonFacts RedisStringEditorModel::analyse(const QString &text)
{
    const bool document = jsontext::isJSONDocument(text);
    return {document, document ? reindented(text) : std::nullopt};
}

std::optional<QString> RedisStringEditorModel::reindented(const QString &text)
{
    const QString trimmed = text.trimmed();
    // A bare scalar such as 42 has nothing to indent and yields no result.
    if (trimmed.isEmpty() || (trimmed.front() != u'{' && trimmed.front() != u'['))
        return std::nullopt;
    QString out;
    out.reserve(trimmed.size() + trimmed.size() / 4);
    int depth = 0;
    const auto newline = [&] {
        out += u'\n';
        // A surplus closing bracket, as in {}}, takes the depth to -1; the indent is held at zero
        // and the final check rejects the text.
        out += QString(2 * std::max(depth, 0), u' ');
    };
    bool inString = false, escaped = false;
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        const QChar c = trimmed[i];
        if (inString) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == u'\\')
                escaped = true;
            else if (c == u'"')
                inString = false;
            continue;
        }
        if (c == u'"') {
            inString = true;
            out += c;
        } else if (c == u'{' || c == u'[') {
            // Looking past white space keeps an empty container on one line: { } becomes {} and
            // the depth stays as it was, because the index jumps to the closing bracket.
            qsizetype next = i + 1;
            while (next < trimmed.size() && trimmed[next].isSpace())
                ++next;
            out += c;
            if (next < trimmed.size() && trimmed[next] == (c == u'{' ? u'}' : u']')) {
                out += trimmed[next];
                i = next;
            } else {
                ++depth;
                newline();
            }
        } else if (c == u'}' || c == u']') {
            --depth;
            newline();
            out += c;
        } else if (c == u',') {
            out += c;
            newline();
        } else if (c == u':') {
            out += QStringLiteral(": ");
        } else if (!c.isSpace()) {
            out += c;
        }
    }
    // Just open strings and the bracket count are checked here; analyse calls this after
    // isJSONDocument has accepted the text.
    if (inString || depth != 0)
        return std::nullopt;
    return out;
}

QString RedisStringEditorModel::splice(const QString &base, const QString &shown, const QString &now)
{
    if (shown == now)
        return base;
    // Where each place of `shown` lies in `base`: characters one for one, CR LF read as one line end.
    std::vector<qsizetype> place(std::size_t(shown.size()) + 1, 0);
    qsizetype i = 0, j = 0;
    while (i < base.size() && j < shown.size()) {
        place[std::size_t(j)] = i;
        // With base "a\r\nb" and shown "a\nb" the places are 0, 1, 3 and 4. Changing b to c then
        // keeps the first three characters of base, and the CR LF survives.
        if (base[i] == u'\r' && i + 1 < base.size() && base[i + 1] == u'\n' && shown[j] == u'\n')
            i += 2;
        else
            ++i;
        ++j;
    }
    // One side ran out before the other, so the places cannot be trusted and the widget's text is
    // taken whole.
    if (i != base.size() || j != shown.size())
        return now;
    place[std::size_t(shown.size())] = base.size();
    qsizetype prefix = 0;
    const qsizetype shorter = std::min(shown.size(), now.size());
    while (prefix < shorter && shown[prefix] == now[prefix])
        ++prefix;
    qsizetype suffix = 0;
    // The suffix may not reach into the prefix: from "aa" to "aaa" the prefix takes 2 and the
    // suffix 0, so one "a" is inserted.
    while (suffix < shorter - prefix && shown[shown.size() - 1 - suffix] == now[now.size() - 1 - suffix])
        ++suffix;
    return base.left(place[std::size_t(prefix)]) + now.mid(prefix, now.size() - suffix - prefix) +
           base.mid(place[std::size_t(shown.size() - suffix)]);
}

void RedisStringEditorModel::widgetShows(const QString &widgetText)
{
    // This pair stays the reference until the next replacement: later edits are spliced against
    // it, not against the previous keystroke.
    m_given = m_text;
    m_shown = widgetText;
    m_widgetText = widgetText;
}

void RedisStringEditorModel::showStored(const std::string &key, const std::string &bytes,
                                        std::optional<std::uint64_t> wholeSize)
{
    const bool sameKey = m_key == key;
    const bool wasPartial = m_wholeSize.has_value();
    m_key = key;
    m_wholeSize = wholeSize;
    // The start of a longer value may end inside a character: it is shown up to the last whole one.
    std::string_view shown = bytes;
    if (wholeSize) {
        std::size_t end = shown.size();
        std::size_t back = 0;
        while (back < 4 && back < end && (static_cast<unsigned char>(shown[end - 1 - back]) & 0xc0) == 0x80)
            ++back;
        if (back < end && static_cast<unsigned char>(shown[end - 1 - back]) >= 0xc0)
            shown = shown.substr(0, end - 1 - back);
    }
    const std::string kept(shown);
    m_storedText = RedisWorkspaceModel::displayText(kept);
    m_storedSize = static_cast<qint64>(wholeSize.value_or(bytes.size()));
    m_plain = RedisWorkspaceModel::isPlainText(kept);
    // A switch between the start of a value and the whole of it replaces the text even for the
    // same key; otherwise the shorter text would pass for an edit of the full value. In a plain
    // reload m_text stays, but m_storedText has already moved, so canRevert compares with the new
    // value.
    if (!sameKey || wasPartial != wholeSize.has_value()) {
        m_text = m_storedText;
        textChangedFromHere(true);
        emit textReplaced();
    }
    emit changed();
}

void RedisStringEditorModel::setText(const QString &widgetText)
{
    if (widgetText == m_widgetText && m_shown)
        return;
    m_widgetText = widgetText;
    // Before the first widgetShows there is no reading to compare with, so the widget's text is
    // taken as it is.
    const QString text = m_shown ? splice(m_given, *m_shown, widgetText) : widgetText;
    if (text == m_text)
        return;
    m_text = text;
    textChangedFromHere(false);
    emit changed();
}

void RedisStringEditorModel::textChangedFromHere(bool immediate)
{
    ++m_revision;
    m_facts.reset();
    if (immediate) {
        m_pause.stop();
        analyseNow();
    } else {
        // Starting a running timer restarts it: keystrokes at 0, 100 and 200 ms lead to one
        // analysis, at about 450 ms.
        m_pause.start();
    }
}

void RedisStringEditorModel::analyseNow()
{
    const quint64 revision = m_revision;
    const QString text = m_text;
    ++m_analyses;
    runTask(
        this, [text] { return analyse(text); },
        [this, revision](JsonFacts facts) {
            // The text has changed since this task began, and that change arranged its own
            // analysis.
            if (revision != m_revision)
                return;
            m_facts = std::move(facts);
            emit changed();
        });
}

void RedisStringEditorModel::setReadOnly(bool readOnly)
{
    if (readOnly == m_readOnly)
        return;
    m_readOnly = readOnly;
    emit changed();
}

void RedisStringEditorModel::setSaving(bool saving)
{
    if (saving == m_saving)
        return;
    m_saving = saving;
    emit changed();
}

bool RedisStringEditorModel::offersFormatting() const
{
    return isEditable() && m_facts && m_facts->formatted && *m_facts->formatted != m_text;
}

void RedisStringEditorModel::format()
{
    if (!offersFormatting())
        return;
    // The formatted text must be copied first, since textChangedFromHere clears the facts that
    // hold it.
    m_text = *m_facts->formatted;
    textChangedFromHere(true);
    emit textReplaced();
    emit changed();
}

void RedisStringEditorModel::revert()
{
    if (!canRevert())
        return;
    m_text = m_storedText;
    textChangedFromHere(true);
    // Sent before changed, so the widget already holds the new text when listeners refresh buttons
    // and size.
    emit textReplaced();
    emit changed();
}

QString RedisStringEditorModel::sizeText() const
{
    if (m_wholeSize)
        return tr("Mostrato l'inizio (%1) di %2, in sola lettura")
            .arg(QString::fromStdString(byteCountText(qint64(KeyValueSession::stringPrefixBytes))),
                 QString::fromStdString(byteCountText(m_storedSize)));
    return QString::fromStdString(byteCountText(m_storedSize));
}

} // namespace pelmar::app
