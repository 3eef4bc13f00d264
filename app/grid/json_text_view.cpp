// The JSON view and its highlighter. Blocks are coloured one line at a time; every pattern is
// line-local, and a line feed put before each line gives the look-behinds the character that
// precedes the line in the whole text.
#include "app/grid/json_text_view.h"

#include <QFontDatabase>
#include <QPointer>

#include "app/grid/json_text.h"
#include "app/kit/theme.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

void JsonHighlighter::setHighlights(bool on)
{
    if (on == m_highlights)
        return;
    m_highlights = on;
    rehighlight();
}

void JsonHighlighter::highlightBlock(const QString &text)
{
    if (!m_highlights || document()->characterCount() - 1 > jsontext::highlightLimit)
        return;
    const bool dark = darkAppearanceInUse();
    const QString line = QLatin1Char('\n') + text;
    for (const jsontext::ColorRule &rule : jsontext::colorRules()) {
        const QColor color = rule.color.resolve(dark);
        for (auto it = rule.pattern.globalMatch(line); it.hasNext();) {
            const auto match = it.next();
            if (match.capturedStart(rule.group) < 0)
                continue;
            const qsizetype start = std::max<qsizetype>(match.capturedStart(rule.group) - 1, 0);
            const qsizetype end = match.capturedEnd(rule.group) - 1;
            if (end > start)
                setFormat(int(start), int(end - start), color);
        }
    }
}

JsonTextView::JsonTextView(QWidget *parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("json.text"));
    setLineWrapMode(QPlainTextEdit::NoWrap);
    document()->setDocumentMargin(6);
    setViewportMargins(0, 2, 0, 2);
    setPalette(withEditorColours(palette(), darkAppearanceInUse()));
    m_highlighter = new JsonHighlighter(document());
    setFontSize(13);
}

JsonTextView::~JsonTextView()
{
    if (m_settings)
        m_settings->removeObserver(m_settingsToken);
}

void JsonTextView::followSettings(SettingsStore &settings)
{
    m_settings = &settings;
    setFontSize(settings.number("editorFontSize").value_or(13.0));
    QPointer<JsonTextView> self(this);
    m_settingsToken = settings.observe("editorFontSize", [self](const std::string &) {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self)
                    self->setFontSize(self->m_settings->number("editorFontSize").value_or(13.0));
            },
            Qt::QueuedConnection);
    });
}

void JsonTextView::setJsonText(const QString &text)
{
    if (toPlainText() != text)
        setPlainText(text);
}

void JsonTextView::setFontSize(double points)
{
    if (points <= 0)
        points = 13;
    m_fontSize = points;
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(points);
    setFont(font);
    m_highlighter->rehighlight();
}

} // namespace pelmar::app
