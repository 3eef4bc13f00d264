// MaskedAddressField: the field a database address is typed or pasted into. The address itself
// lives here, apart from the widget's text: the widget shows a rendering with every secret of it
// (ConnectionURL::secretSpans) as a dot per character, which is all the line, its selection, the
// clipboards and the input method ever see, and which is never read back as the address. Each
// edit of the rendering is applied to the address at the same place.
#pragma once

#include <QLineEdit>
#include <QString>

namespace pelmar::app {

class MaskedAddressField : public QLineEdit {
    Q_OBJECT
public:
    explicit MaskedAddressField(QWidget *parent = nullptr);

    const QString &address() const { return m_address; }
    // The address put in from outside (a paste handled elsewhere, a model's reset); the cursor
    // stays where it was, within the new text. QLineEdit::setText and clear() put in an address
    // as well, the cursor at its end.
    void setAddress(const QString &address);

    // The address with each character of its secrets shown as a dot, as long as the address
    // (a character beyond the basic plane is a dot and an invisible mark, one cursor step).
    static QString rendering(const QString &address);

signals:
    // The address after an edit the user made.
    void addressEdited(const QString &address);

private:
    void renderingEdited(const QString &shown);
    void render(int cursor);

    QString m_address;
    QString m_shown;
};

} // namespace pelmar::app
