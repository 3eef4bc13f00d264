// The string editor's rules and its cached JSON facts.
#include "app/redis/redis_string_editor_model.h"

#include "app/grid/json_text.h"
#include "app/redis/redis_workspace_model.h"
#include "app/kit/task.h"
#include "core/base/unicode.h"

namespace pelmar::app {

RedisStringEditorModel::RedisStringEditorModel(QObject *parent) : QObject(parent)
{
    m_pause.setSingleShot(true);
    m_pause.setInterval(typingPause);
    connect(&m_pause, &QTimer::timeout, this, &RedisStringEditorModel::analyseNow);
}

JsonFacts RedisStringEditorModel::analyse(const QString &text)
{
    return {jsontext::isJSONDocument(text), jsontext::prettyPrinted(text)};
}

void RedisStringEditorModel::showStored(const std::string &key, const std::string &bytes)
{
    const bool sameKey = m_key == key;
    m_key = key;
    m_storedText = RedisWorkspaceModel::displayText(bytes);
    m_storedSize = static_cast<qint64>(bytes.size());
    m_plain = RedisWorkspaceModel::isPlainText(bytes);
    if (!sameKey) {
        m_text = m_storedText;
        textChangedFromHere(true);
        emit textReplaced();
    }
    emit changed();
}

void RedisStringEditorModel::setText(const QString &text)
{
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
    return !m_readOnly && m_facts && m_facts->formatted && *m_facts->formatted != m_text;
}

void RedisStringEditorModel::format()
{
    if (!offersFormatting())
        return;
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
    emit textReplaced();
    emit changed();
}

QString RedisStringEditorModel::sizeText() const
{
    return QString::fromStdString(byteCountText(m_storedSize));
}

} // namespace pelmar::app
