// The masked address field: the rendering of the secrets and the way an edit of it reaches the
// address.
#include "app/kit/masked_address_field.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/library/connection_url.h"

namespace pelmar::app {

namespace {

constexpr char16_t dot = u'\u2022';
// Variation selector 15: joins the dot of a surrogate pair's first half into one grapheme, so
// the cursor never stands between the halves.
constexpr char16_t joined = u'\uFE0E';

// The UTF-16 position of a byte offset into the UTF-8 form of `text`.
qsizetype utf16Position(const std::string &bytes, std::size_t offset)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(std::min(offset, bytes.size()))).size();
}

} // namespace

MaskedAddressField::MaskedAddressField(QWidget *parent) : QLineEdit(parent)
{
    // An edit reaches the address through the rendering's change and the cursor after it; a
    // drag out of the line would move masked text by its dots.
    setDragEnabled(false);
    // The address may hold a password: no input method learns or predicts what is typed here.
    setInputMethodHints(inputMethodHints() | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);
    // The line's own bound (32,767 by default) would cut a longer address on every rendering, so
    // that no edit of it would ever match the rendering it was made on.
    setMaxLength(std::numeric_limits<int>::max());
    connect(this, &QLineEdit::textEdited, this, &MaskedAddressField::renderingEdited);
    // QLineEdit::setText and clear() reach the line past setAddress (through a QLineEdit pointer,
    // say): what they put in is the address, never read as a rendering. The field's own renderings
    // are m_shown when their change is told.
    connect(this, &QLineEdit::textChanged, this, [this] {
        if (text() == m_shown)
            return;
        m_address = text();
        render(cursorPosition());
    });
}

QString MaskedAddressField::rendering(const QString &address)
{
    const std::string bytes = address.toStdString();
    QString shown = address;
    for (const auto &[offset, length] : ConnectionURL::secretSpans(bytes)) {
        const qsizetype from = std::min(utf16Position(bytes, offset), shown.size());
        const qsizetype to = std::min(utf16Position(bytes, offset + length), shown.size());
        for (qsizetype i = from; i < to; ++i)
            shown[i] = i > from && address[i].isLowSurrogate() && address[i - 1].isHighSurrogate() ? QChar(joined)
                                                                                                  : QChar(dot);
    }
    return shown;
}

void MaskedAddressField::setAddress(const QString &address)
{
    if (address == m_address && text() == m_shown)
        return;
    m_address = address;
    render(std::min<int>(cursorPosition(), static_cast<int>(address.size())));
}

void MaskedAddressField::render(int cursor)
{
    m_shown = rendering(m_address);
    // setText also clears the line's undo history, which holds renderings, not addresses.
    setText(m_shown);
    setCursorPosition(cursor);
}

void MaskedAddressField::renderingEdited(const QString &shown)
{
    // Typing, pasting, a drop, deleting either way and replacing a selection all leave the
    // cursor after what they put in: the text after it is the text after the changed span of the
    // rendering before, and the span starts where the two renderings part, not after the cursor.
    const qsizetype cursor = cursorPosition();
    const qsizetype before = m_shown.size();
    const qsizetype changedEnd = cursor + before - shown.size();
    if (cursor < 0 || cursor > shown.size() || changedEnd < 0 || changedEnd > before ||
        QStringView(shown).mid(cursor) != QStringView(m_shown).mid(changedEnd)) {
        // No edit at the cursor: the rendering comes back unchanged.
        render(static_cast<int>(std::min(cursor, before)));
        return;
    }
    qsizetype start = 0;
    const qsizetype bound = std::min(cursor, changedEnd);
    while (start < bound && shown[start] == m_shown[start])
        ++start;
    QString left = m_address.left(start);
    QString right = m_address.mid(changedEnd);
    // A deletion steps over the dot and its mark one at a time: a character beyond the basic plane
    // that it cuts in two goes whole.
    if (start < changedEnd) {
        if (start > 0 && m_address[start].isLowSurrogate() && m_address[start - 1].isHighSurrogate())
            left.chop(1);
        if (changedEnd < m_address.size() && m_address[changedEnd].isLowSurrogate() &&
            m_address[changedEnd - 1].isHighSurrogate())
            right.remove(0, 1);
    }
    const QString inserted = shown.mid(start, cursor - start);
    m_address = left + inserted + right;
    render(static_cast<int>(left.size() + inserted.size()));
    emit addressEdited(m_address);
}

} // namespace pelmar::app
