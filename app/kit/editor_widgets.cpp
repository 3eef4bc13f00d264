// The badge, the inline test row, the popover tip and the path row.
#include "app/kit/editor_widgets.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/kit/plain_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

// Keeps a wheel turn over an unfocused control from changing its value. The event goes to the
// nearest enclosing scroll area, or on to the control's parent when there is none; a control with
// the focus gets it as usual.
class UnfocusedWheelFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        const auto *widget = qobject_cast<QWidget *>(watched);
        if (!widget || widget->hasFocus())
            return false;
        // Handed to the scroll area that holds the control: the form scrolls under the pointer.
        for (QWidget *parent = widget->parentWidget(); parent; parent = parent->parentWidget())
            if (auto *area = qobject_cast<QAbstractScrollArea *>(parent)) {
                // A scroll area takes its wheel events through the viewport, so the event is sent
                // there; returning true then keeps it from the control.
                QCoreApplication::sendEvent(area->viewport(), event);
                return true;
            }
        // Returning true hides the event from the control, while ignoring it lets Qt offer it to
        // the parent widget.
        event->ignore();
        return true;
    }
};

} // namespace

// Call this once the form is built: it covers the combo and spin boxes that exist under `root`
// now, not those added later. findChildren() returns descendants alone, so `root` itself is tested
// first.
void ignoreWheelUnlessFocused(QWidget *root)
{
    QList<QWidget *> controls;
    if (qobject_cast<QComboBox *>(root) || qobject_cast<QAbstractSpinBox *>(root))
        controls << root;
    for (QComboBox *combo : root->findChildren<QComboBox *>())
        controls << combo;
    for (QAbstractSpinBox *spin : root->findChildren<QAbstractSpinBox *>())
        controls << spin;
    if (controls.isEmpty())
        return;
    // One filter serves all the controls and, as a child of `root`, is deleted with it.
    auto *filter = new UnfocusedWheelFilter(root);
    for (QWidget *control : controls) {
        // A wheel turn does not give them the focus either.
        control->setFocusPolicy(Qt::StrongFocus);
        control->installEventFilter(filter);
    }
}

// setText() moves the cursor to the end even when the text is the same, so an equal text is
// skipped and a field can be refreshed while it is being typed in. A different text still moves
// the cursor.
void setTextKeepingCursor(QLineEdit *field, const QString &text)
{
    if (field->text() != text)
        field->setText(text);
}

// Stacks a scrolling form, a dividing line, the `below` slot and the button bar, and returns the
// parts for the caller to fill; the sheet owns them. The sheet must not have a layout yet, since a
// widget takes only one.
EditorSheetFrame makeEditorSheetFrame(QDialog *sheet, const QSize &size, const QString &formName)
{
    EditorSheetFrame frame;
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedSize(size);
    QPalette sheetPalette = sheet->palette();
    // Child widgets inherit this Window colour, so the form has the same ground as the sheet.
    sheetPalette.setColor(QPalette::Window, EditorColors::background.current());
    sheet->setPalette(sheetPalette);
    sheet->setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    frame.scroll = new QScrollArea(sheet);
    frame.scroll->setObjectName(formName);
    // The content follows the width of the viewport. With the horizontal bar off, anything wider
    // would be out of reach, so long texts have to wrap or be cut.
    frame.scroll->setWidgetResizable(true);
    frame.scroll->setFrameShape(QFrame::NoFrame);
    frame.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(frame.scroll);
    content->setAutoFillBackground(false);
    frame.scroll->viewport()->setAutoFillBackground(false);
    frame.sections = new QVBoxLayout(content);
    frame.sections->setContentsMargins(20, 16, 20, 16);
    frame.sections->setSpacing(14);
    // The stretch holds the sections at the top when they are shorter than the viewport. New
    // sections have to be inserted before it; a plain addWidget() would put them below it.
    frame.sections->addStretch(1);
    frame.scroll->setWidget(content);
    // The sheet's size is fixed, so whatever `below` and the bar need is taken from the height of
    // the form.
    layout->addWidget(frame.scroll, 1);
    auto *divider = new QFrame(sheet);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    layout->addWidget(divider);
    // With no margins and no spacing around it, this slot takes no height while it is empty.
    frame.below = new QVBoxLayout;
    frame.below->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(frame.below);
    frame.bar = new QHBoxLayout;
    frame.bar->setContentsMargins(20, 14, 20, 14);
    frame.bar->setSpacing(10);
    layout->addLayout(frame.bar);
    return frame;
}

QPushButton *makeDefaultButton(const QString &title, const QString &objectName, QWidget *parent)
{
    auto *button = new QPushButton(title, parent);
    button->setObjectName(objectName);
    // Return in the dialog presses this button, unless the focus is on another button that takes
    // it.
    button->setDefault(true);
    // The rule covers the enabled state alone, so a disabled button keeps the look of the style.
    // The accent is read once here and does not follow a later theme change.
    button->setStyleSheet(QStringLiteral("QPushButton:enabled { background: %1; color: white; border-radius: 5px; "
                                         "padding: 5px 16px; }")
                              .arg(brandAccent.current().name()));
    return button;
}

// Stacks a header, a card and a footer in one box. Rows go into `form`, which lies on the card;
// hiding `box` hides the whole section.
EditorFormSection makeEditorFormSection(QWidget *parent, const QString &objectName, const QString &header)
{
    EditorFormSection section;
    section.box = new QWidget(parent);
    section.box->setObjectName(objectName);
    auto *column = new QVBoxLayout(section.box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    section.header = new QLabel(header, section.box);
    QFont bold = section.header->font();
    bold.setBold(true);
    section.header->setFont(bold);
    // A layout skips hidden widgets along with their spacing, so a section without a header leaves
    // no gap above its card.
    section.header->setVisible(!header.isEmpty());
    column->addWidget(section.header);
    auto *card = new QFrame(section.box);
    card->setObjectName(QStringLiteral("editor.card"));
    // The id selector keeps the ground and the rounding off the fields inside the card. The dot in
    // the name is escaped because a bare one would start a class selector.
    card->setStyleSheet(
        QStringLiteral("QFrame#editor\\.card { background: %1; border-radius: 8px; }").arg(tileColor.current().name()));
    section.form = new QFormLayout(card);
    section.form->setContentsMargins(12, 10, 12, 10);
    section.form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    section.form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    section.form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    column->addWidget(card);
    section.footer = plainLabel(QString(), section.box);
    section.footer->setWordWrap(true);
    section.footer->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    // Setting the text does not show the footer; the caller has to make it visible as well.
    section.footer->hide();
    column->addWidget(section.footer);
    return section;
}

// Painted at double density: a size of 26 gives 52 × 52 pixels, while the painter and the layouts
// still work in 26 units.
QPixmap engineBadge(DatabaseEngine engine, int size, QColor color)
{
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap holds undefined pixels; clearing it keeps the corners outside the rounded
    // square transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size * 0.26, size * 0.26);
    painter.fillPath(path, color);
    QFont font = painter.font();
    font.setBold(true);
    // Two fifths of the size in whole numbers, but at least 6: a size of 26 gives 10, while 12
    // gives 4 and is raised to 6.
    font.setPixelSize(std::max(6, size * 2 / 5));
    painter.setFont(font);
    painter.setPen(Qt::white);
    const auto label = shortLabel(engine);
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter,
                     QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())));
    return pixmap;
}

PopoverTipLabel::PopoverTipLabel(QWidget *parent) : QLabel(parent)
{
    makePlain(this);
    setCursor(Qt::PointingHandCursor);
}

void PopoverTipLabel::setOneLine(bool oneLine)
{
    m_oneLine = oneLine;
    // A label that wraps may ask for the height of several lines, while the one-line form paints
    // just one.
    setWordWrap(!oneLine);
    update();
}

void PopoverTipLabel::paintEvent(QPaintEvent *event)
{
    if (!m_oneLine) {
        QLabel::paintEvent(event);
        return;
    }
    // The cut is made in painting alone: text() stays whole, and each paint fits it to the current
    // width.
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

void PopoverTipLabel::mousePressEvent(QMouseEvent *event)
{
    QLabel::mousePressEvent(event);
    // An empty message turns the tip off, so a click then opens nothing.
    if (m_message.isEmpty() || event->button() != Qt::LeftButton)
        return;
    // A popup closes on a click outside it and is then deleted, so no pointer to it is kept. If
    // the label goes first, it takes the popup with it as its child.
    auto *popup = new QFrame(this, Qt::Popup);
    popup->setObjectName(QStringLiteral("popoverTip"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(popup);
    layout->setContentsMargins(12, 12, 12, 12);
    auto *text = plainLabel(m_message, popup);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // With the margins of 12 on either side, the tip is at most 360 wide, its frame aside.
    text->setMaximumWidth(336);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(text);
    popup->adjustSize();
    // The bottom left corner of the label in screen coordinates, so the tip opens right under it.
    popup->move(mapToGlobal(QPoint(0, height())));
    popup->show();
}

InlineTestRow::InlineTestRow(const QString &title, const QString &objectName, QWidget *parent) : QWidget(parent)
{
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(10);
    m_button = new QPushButton(title, this);
    m_button->setObjectName(objectName);
    m_busy = new QProgressBar(this);
    // A range from 0 to 0 makes the bar show activity without a measure of progress.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(48, 8);
    m_busy->hide();
    m_outcome = new PopoverTipLabel(this);
    m_outcome->setObjectName(objectName + QStringLiteral(".outcome"));
    m_outcome->setTextFormat(Qt::PlainText);
    m_outcome->setWordWrap(true);
    m_outcome->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The width the text asks for is ignored, so a long outcome can't widen the row; it gets the
    // room the stretch leaves.
    m_outcome->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_outcome->hide();
    m_layout->addWidget(m_button);
    m_layout->addWidget(m_busy);
    m_layout->addWidget(m_outcome, 1);
    // Keeps the button at its own width while no outcome is shown.
    m_spacer = new QWidget(this);
    m_spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    m_layout->addWidget(m_spacer, 1);
    connect(m_button, &QPushButton::clicked, this, &InlineTestRow::triggered);
}

// Sets the whole row from one state, so calls may come in any order. Either the outcome or the
// spacer is visible, never both, and `disabled` affects the button alone.
void InlineTestRow::setState(const TestState &state, bool disabled)
{
    m_button->setEnabled(!disabled && !state.isRunning());
    m_busy->setVisible(state.isRunning());
    const bool shows = state.kind == TestState::Kind::success || state.kind == TestState::Kind::failure;
    m_outcome->setVisible(shows);
    m_spacer->setVisible(!shows);
    // The hidden outcome keeps its old text; each state that shows it sets its text, colour and
    // limits again.
    if (!shows)
        return;
    const bool passed = state.kind == TestState::Kind::success;
    const QColor color = passed ? EditorColors::green.current() : EditorColors::red.current();
    const QString mark = passed ? QStringLiteral("✔ ") : QStringLiteral("✖ ");
    // A pass is one line cut to the room the row gives it when painted; a failure at most two
    // lines, the tip shows the rest.
    m_outcome->setOneLine(passed);
    // A failure with a line spacing of 16 may be 34 high. QWIDGETSIZE_MAX lifts the limit that an
    // earlier failure may have left.
    m_outcome->setMaximumHeight(passed ? QWIDGETSIZE_MAX : m_outcome->fontMetrics().lineSpacing() * 2 + 2);
    m_outcome->setText(mark + state.text);
    m_outcome->setToolTip(state.text);
    // An empty message for a pass turns off the click, so only a failure opens the tip; its text
    // goes in without the mark.
    m_outcome->setMessage(passed ? QString() : state.text);
    m_outcome->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
}

PathRow::PathRow(const QString &objectName, bool removable, QWidget *parent) : QWidget(parent)
{
    setObjectName(objectName);
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(6);
    m_text = new ElidedLabel(this);
    // Cutting in the middle keeps both the start of the path and the file name in view.
    m_text->setElideMode(Qt::ElideMiddle);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_text->setObjectName(objectName + QStringLiteral(".path"));
    m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_layout->addWidget(m_text, 1);
    if (removable) {
        m_remove = new QPushButton(tr("Rimuovi"), this);
        m_remove->setObjectName(objectName + QStringLiteral(".remove"));
        m_layout->addWidget(m_remove);
        connect(m_remove, &QPushButton::clicked, this, &PathRow::removeRequested);
    }
}

// An empty path shows the placeholder in the secondary colour, with no tool tip and no remove
// button.
void PathRow::setPath(const QString &shown, const QString &placeholder)
{
    const bool has = !shown.isEmpty();
    const QString text = has ? shown : placeholder;
    m_text->setText(text);
    m_text->setOwnToolTip(has ? shown : QString());
    QPalette palette = m_text->palette();
    // The normal colour comes from the row's palette, because the label's own may still hold the
    // placeholder's colour from an earlier call.
    palette.setColor(QPalette::WindowText, has ? this->palette().color(QPalette::WindowText) : secondaryText.current());
    m_text->setPalette(palette);
    // The button is made only for a removable row, hence the test.
    if (m_remove)
        m_remove->setVisible(has);
}

} // namespace pelmar::app
