// The result edit bar: the editable label, or the count of edited rows with discard and review.
#include "app/query/result_edit_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include "app/kit/theme.h"

namespace pelmar::app {

ResultEditBar::ResultEditBar(QWidget *parent) : QWidget(parent)
{
    setObjectName("query.editBar");
    const bool dark = darkAppearanceInUse();
    const QColor orange = EditorColors::orange.resolve(dark);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_forms = new QStackedWidget;
    layout->addWidget(m_forms);

    auto *editableForm = new QWidget;
    auto *editableRow = new QHBoxLayout(editableForm);
    editableRow->setContentsMargins(0, 0, 0, 0);
    editableRow->setSpacing(4);
    const QString secondary = QStringLiteral("color: %1;").arg(secondaryText.resolve(dark).name());
    // The pencil as a glyph: it needs no icon theme.
    auto *pencil = new QLabel(QString(QChar(0x270E)));
    pencil->setStyleSheet(secondary);
    m_editable = new QLabel;
    m_editable->setObjectName("query.editBar.editable");
    QFont callout = m_editable->font();
    callout.setPointSizeF(callout.pointSizeF() * 0.92);
    m_editable->setFont(callout);
    m_editable->setStyleSheet(secondary);
    editableRow->addWidget(pencil);
    editableRow->addWidget(m_editable);
    m_forms->addWidget(editableForm);

    m_staged = new QWidget;
    m_staged->setObjectName("query.editBar.staged");
    m_staged->setAttribute(Qt::WA_StyledBackground);
    QColor fill = orange;
    fill.setAlphaF(0.14f);
    m_staged->setStyleSheet(QStringLiteral("#query\\.editBar\\.staged { background: rgba(%1, %2, %3, %4); "
                                           "border-radius: 12px; }")
                                .arg(fill.red())
                                .arg(fill.green())
                                .arg(fill.blue())
                                .arg(fill.alphaF()));
    auto *row = new QHBoxLayout(m_staged);
    row->setContentsMargins(8, 3, 3, 3);
    row->setSpacing(6);
    m_count = new QLabel;
    m_count->setObjectName("query.editBar.count");
    QFont semibold = callout;
    semibold.setWeight(QFont::DemiBold);
    m_count->setFont(semibold);
    m_count->setStyleSheet(QStringLiteral("color: %1;").arg(orange.name()));
    m_discard = new QPushButton(tr("Annulla"));
    m_discard->setObjectName("query.editBar.discard");
    m_discard->setFixedWidth(76);
    m_review = new QPushButton(tr("Rivedi"));
    m_review->setObjectName("query.editBar.review");
    m_review->setFixedWidth(76);
    m_review->setToolTip(tr("Rivedi le istruzioni e applicale in una transazione"));
    m_review->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 5px; padding: 2px "
                                           "6px; }")
                                .arg(brandAccent.resolve(dark).name(),
                                     (dark ? EditorColors::background.resolve(true) : QColor(Qt::white)).name()));
    row->addWidget(m_count);
    row->addWidget(m_discard);
    row->addWidget(m_review);
    m_forms->addWidget(m_staged);

    connect(m_discard, &QPushButton::clicked, this, [this] {
        if (m_editor)
            m_editor->discardChanges();
    });
    connect(m_review, &QPushButton::clicked, this, [this] {
        if (m_editor)
            m_editor->setRequestReview(true);
    });
    sync();
}

void ResultEditBar::setEditor(ResultEditor *editor)
{
    if (editor == m_editor)
        return;
    if (m_editor)
        disconnect(m_editor, nullptr, this, nullptr);
    m_editor = editor;
    if (m_editor)
        connect(m_editor, &ResultEditor::editsChanged, this, &ResultEditBar::sync);
    sync();
}

int ResultEditBar::form() const
{
    return m_forms->currentIndex();
}

void ResultEditBar::sync()
{
    setVisible(m_editor != nullptr);
    if (!m_editor)
        return;
    const bool staged = m_editor->editedRows() > 0;
    m_forms->setCurrentIndex(staged ? 1 : 0);
    m_editable->setText(m_editor->editableLabel());
    m_editable->setToolTip(m_editor->editableHelp());
    m_count->setText(m_editor->editedRowsText());
    m_forms->setFixedWidth(m_forms->currentWidget()->sizeHint().width());
}

} // namespace pelmar::app
