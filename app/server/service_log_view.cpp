// The log pane's toolbar and its incrementally updated text.
#include "app/server/service_log_view.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "app/server/service_log_model.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/editor/definition_view.h"

namespace pelmar::app {

namespace {

constexpr double endSlack = 40;

} // namespace

ServiceLogView::ServiceLogView(HostModel &host, const DatabaseService &service, QWidget *parent)
    : QWidget(parent), m_model(std::make_unique<ServiceLogModel>(host, service))
{
    setObjectName(QStringLiteral("services.log"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *bar = new QWidget(this);
    bar->setFixedHeight(34);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(10);
    auto *title = plainLabel(m_model->title(), bar);
    title->setObjectName(QStringLiteral("services.log.title"));
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    row->addWidget(title);
    row->addStretch();
    m_filter = new QLineEdit(bar);
    m_filter->setObjectName(QStringLiteral("services.log.filter"));
    m_filter->setPlaceholderText(tr("Filtra righe"));
    m_filter->setClearButtonEnabled(true);
    m_filter->setFixedWidth(180);
    row->addWidget(m_filter);
    m_follow = new QCheckBox(tr("Segui"), bar);
    m_follow->setObjectName(QStringLiteral("services.log.follow"));
    m_follow->setChecked(m_model->follow());
    row->addWidget(m_follow);
    m_copy = new QPushButton(tr("Copia"), bar);
    m_copy->setObjectName(QStringLiteral("services.log.copy"));
    row->addWidget(m_copy);
    column->addWidget(bar);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    column->addWidget(line);

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("services.log.text"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->document()->setDocumentMargin(8);
    m_text->setUndoRedoEnabled(false);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(11);
    m_text->setFont(mono);
    column->addWidget(m_text, 1);
    applyColors();

    m_rebuild = new QTimer(this);
    m_rebuild->setSingleShot(true);
    m_rebuild->setInterval(16);
    connect(m_rebuild, &QTimer::timeout, this, &ServiceLogView::rebuildShown);

    connect(m_filter, &QLineEdit::textChanged, m_model.get(), &ServiceLogModel::setSearch);
    connect(m_follow, &QCheckBox::toggled, m_model.get(), &ServiceLogModel::setFollow);
    connect(m_copy, &QPushButton::clicked, this, [this] { copyToPasteboard(m_model->text()); });
    connect(m_model.get(), &ServiceLogModel::searchChanged, this, &ServiceLogView::rebuildShown);
    connect(m_model.get(), &ServiceLogModel::cleared, this, [this] { m_text->clear(); });
    connect(m_model.get(), &ServiceLogModel::appended, this, [this](qsizetype dropped, const QString &added) {
        if (!m_model->filter().isEmpty()) {
            if (!m_rebuild->isActive())
                m_rebuild->start();
            return;
        }
        dropShown(dropped);
        appendShown(added);
    });
}

ServiceLogView::~ServiceLogView() = default;

bool ServiceLogView::isAtEnd() const
{
    const QScrollBar *bar = m_text->verticalScrollBar();
    // The bar counts lines: the slack in points becomes lines of the text's font.
    const int slack = int(std::ceil(endSlack / QFontMetricsF(m_text->font()).lineSpacing()));
    return bar->value() >= bar->maximum() - slack;
}

void ServiceLogView::appendShown(const QString &added)
{
    if (added.isEmpty())
        return;
    const bool atEnd = isAtEnd();
    QTextCursor cursor(m_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(added);
    if (atEnd)
        m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
}

void ServiceLogView::dropShown(qsizetype count)
{
    if (count <= 0)
        return;
    QTextDocument *document = m_text->document();
    const qsizetype shown = document->characterCount() - 1;
    if (count >= shown) {
        document->clear();
        return;
    }
    QTextCursor cursor(document);
    cursor.setPosition(int(count), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void ServiceLogView::rebuildShown()
{
    m_rebuild->stop();
    const bool atEnd = isAtEnd();
    m_text->setPlainText(m_model->filteredText());
    if (atEnd)
        m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
}

void ServiceLogView::applyColors()
{
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::Base, EditorColors::background.current());
    palette.setColor(QPalette::Text, EditorColors::foreground.current());
    palette.setColor(QPalette::Highlight, EditorColors::selection.current());
    palette.setColor(QPalette::HighlightedText, EditorColors::foreground.current());
    m_text->setPalette(palette);
}

void ServiceLogView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_model->load();
}

void ServiceLogView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Off screen (another section, a closed window): the command ends, a later show reads again.
    m_model->stop();
}

void ServiceLogView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && m_text)
        applyColors();
}

} // namespace pelmar::app
