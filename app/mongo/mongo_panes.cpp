// The index and command panes over the window model.
#include "app/mongo/mongo_panes.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/grid/json_text_view.h"
#include "app/grid/resizable_split.h"
#include "app/mongo/mongo_workspace_model.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

// Shows the model's indexes as selectable labels, and its command as an editor above the reply.
// Both panes pull from the model in refresh, which compares before it touches a widget. Edits
// travel the other way at once: the command editor writes its text into the model, and the button
// and shortcut then run what the model holds. The model is held by reference and must outlive the
// panes.
MongoIndexPane::MongoIndexPane(MongoWorkspaceModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName("mongo.indexes");
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    m_rows = new QVBoxLayout(content);
    m_rows->setContentsMargins(12, 10, 12, 10);
    m_rows->setSpacing(10);
    // The stretch stays the last item and pushes the labels to the top. refresh relies on it: it
    // clears down to one item and inserts new labels before it.
    m_rows->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    refresh();
}

void MongoIndexPane::refresh()
{
    // With the same texts the labels are left alone, so text the user has selected in one stays
    // selected.
    if (m_model.indexes() == m_shown)
        return;
    m_shown = m_model.indexes();
    while (m_rows->count() > 1)
        delete m_rows->takeAt(0)->widget();
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(font().pointSizeF() - 0.5);
    int at = 0;
    for (const std::string &text : m_shown) {
        // The server's own text, shown verbatim.
        QLabel *row = plainLabel(QString::fromStdString(text));
        row->setObjectName("mongo.index");
        row->setFont(mono);
        row->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        m_rows->insertWidget(at++, row);
    }
}

QStringList MongoIndexPane::shownTexts() const
{
    QStringList out;
    for (const std::string &text : m_shown)
        out << QString::fromStdString(text);
    return out;
}

// Uses the same commandDatabase as the model's runCommand, so the second text appears exactly when
// a run would return without doing anything.
QString MongoCommandPane::headerText(const MongoWorkspaceModel &model)
{
    // The database the command will really run on, not merely the selected one.
    if (const auto database = model.commandDatabase())
        return tr("Comando su %1").arg(QString::fromStdString(*database));
    return tr("Nessun database su cui eseguire il comando");
}

MongoCommandPane::MongoCommandPane(MongoWorkspaceModel &model, SettingsStore *settings, QWidget *parent)
    : QWidget(parent), m_model(model), m_settings(settings)
{
    setObjectName("mongo.command");
    auto *top = new QWidget;
    auto *upper = new QVBoxLayout(top);
    upper->setContentsMargins(0, 0, 0, 0);
    upper->setSpacing(0);
    auto *headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(10, 10, 10, 10);
    m_header = plainLabel(QString());
    m_header->setObjectName("mongo.command.header");
    m_header->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    headerRow->addWidget(m_header);
    headerRow->addStretch(1);
    m_run = new QPushButton(tr("Esegui"));
    m_run->setObjectName("mongo.command.run");
    m_run->setToolTip(tr("Esegui (Ctrl+Invio)"));
    headerRow->addWidget(m_run);
    upper->addLayout(headerRow);
    m_editor = new JsonTextView;
    m_editor->setObjectName("mongo.command.text");
    upper->addWidget(m_editor, 1);
    m_output = new JsonTextView;
    m_output->setObjectName("mongo.command.output");
    m_output->setReadOnly(true);
    // Settings are optional: without them the editors follow none, the split starts at
    // defaultFraction and a moved divider is not stored.
    if (settings) {
        m_editor->followSettings(*settings);
        m_output->followSettings(*settings);
    }
    m_split = new ResizableSplit(Qt::Vertical, top, m_output, 90, 90);
    m_split->setFraction(settings ? settings->number("mongoCommandFraction").value_or(defaultFraction)
                                  : defaultFraction);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_split);

    // The text is filled in before textChanged is connected, so building the pane does not write
    // back into the model.
    m_editor->setPlainText(QString::fromStdString(model.commandText()));
    connect(m_editor, &QPlainTextEdit::textChanged, this,
            [this] { m_model.setCommandText(m_editor->toPlainText().toStdString()); });
    connect(m_run, &QPushButton::clicked, this, [this] { m_model.runCommand(); });
    auto *runKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // The shortcut works while the focus is in this pane or a child such as the editor, and does
    // not fire from elsewhere in the window.
    runKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(runKey, &QShortcut::activated, this, [this] { m_model.runCommand(); });
    // One share for every MongoDB window, kept across runs.
    connect(m_split, &ResizableSplit::fractionChanged, this, [this](double fraction) {
        // The result of the write is dropped on purpose: if the share cannot be stored, the split
        // on screen still keeps it.
        if (m_settings)
            (void)m_settings->set("mongoCommandFraction", fraction);
    });
    refresh();
}

MongoCommandPane::~MongoCommandPane() = default;

// Brings header, reply and command in line with the model; to be called after the model reports a
// change.
void MongoCommandPane::refresh()
{
    m_header->setText(headerText(m_model));
    const QString output = QString::fromStdString(m_model.commandOutput());
    if (m_output->toPlainText() != output)
        m_output->setJsonText(output);
    const QString command = QString::fromStdString(m_model.commandText());
    // Setting the text of a QPlainTextEdit moves the cursor to the start and clears the undo
    // history. While the user types, the model already holds the same text, so this comparison
    // keeps both. When the text does differ, the textChanged it causes ends in setCommandText,
    // which finds nothing new and stops.
    if (m_editor->toPlainText() != command)
        m_editor->setPlainText(command);
}

} // namespace pelmar::app
