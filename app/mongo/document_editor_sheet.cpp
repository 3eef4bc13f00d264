// The document editor: title, note, editor, error line and buttons; saving goes to the model.
#include "app/mongo/document_editor_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/grid/json_text_view.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/mongo/mongo_workspace_model.h"
#include "app/workspace/write_guard_prompt.h"
#include "core/base/display_text.h"
#include "core/document/text_image.h"

namespace pelmar::app {

// Edits one document as JSON text, or starts a new one when no document is given. The constructor
// chooses between the full text and a read-only beginning, and lists the fields the text cannot
// carry. From then on each text change tells the model whether work is pending. Saving sends the
// text to the model and waits for its callback, which either closes the sheet or shows the error.
// m_saving and m_tooLarge together decide whether a save may start.
DocumentEditorSheet::DocumentEditorSheet(MongoWorkspaceModel &model, std::optional<DocumentRow> document,
                                         SettingsStore *settings, QWidget *parent)
    : QDialog(parent), m_model(model), m_document(std::move(document))
{
    setObjectName("mongo.editor");
    setWindowModality(Qt::WindowModal);
    setFixedSize(620, 520);
    const bool editing = m_document.has_value();
    setWindowTitle(editing ? tr("Modifica documento") : tr("Nuovo documento"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto *title = new QLabel(windowTitle());
    title->setObjectName("mongo.editor.title");
    QFont headline = title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() + 1);
    title->setFont(headline);
    column->addWidget(title);
    auto *note = new QLabel(tr("Extended JSON: sono accettati anche ObjectId(\"…\"), ISODate(\"…\") e chiavi senza "
                               "virgolette."));
    makePlain(note);
    note->setObjectName("mongo.editor.note");
    note->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    QFont caption = note->font();
    caption.setPointSizeF(caption.pointSizeF() - 1);
    note->setFont(caption);
    column->addWidget(note);

    m_editor = new JsonTextView;
    m_editor->setObjectName("mongo.editor.text");
    // The settings are optional; without them the editor keeps its own defaults.
    if (settings)
        m_editor->followSettings(*settings);
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 8px; }")
                                .arg(EditorColors::gridLine.current().name()));
    // The limit counts bytes of UTF-8, not characters, and a new document is never too large.
    m_tooLarge = editing && m_document->json.size() > editableTextBytes;
    QString start;
    if (m_tooLarge) {
        // The start, cut where a character begins, never the whole text on this thread.
        std::size_t cut = shownPrefixBytes;
        // UTF-8 continuation bytes have 10 as their top bits, so the loop steps back to a lead
        // byte. For "€" (E2 82 AC) with cut on AC, it passes AC and 82 and stops on E2, and the
        // character is left out whole. The byte at cut is read directly, so shownPrefixBytes must
        // not exceed editableTextBytes.
        while (cut > 0 && (static_cast<unsigned char>(m_document->json[cut]) & 0xc0) == 0x80)
            --cut;
        start = QString::fromStdString(m_document->json.substr(0, cut)) + QStringLiteral("\n…");
        m_editor->setReadOnly(true);
        // Decimal megabytes: 5,300,000 bytes divided by 1e6 gives 5.3.
        auto *large = plainLabel(tr("Documento di %1 MB: troppo grande per modificarlo qui. Ne è mostrato l'inizio, in "
                                    "sola lettura; per cambiarlo usa un comando update nel pannello Comando.")
                                     .arg(numberText(double(m_document->json.size()) / 1e6, 1)));
        large->setObjectName("mongo.editor.tooLarge");
        large->setWordWrap(true);
        column->addWidget(large);
    } else {
        start = QString::fromStdString(editing ? m_document->json : std::string(newDocumentText));
    }
    // Filled before textChanged is connected, so loading the text does not count as an edit.
    m_editor->setPlainText(start);
    // A changed text is pending work of the window until it is saved or thrown away.
    QPointer<MongoWorkspaceModel> owner(&model);
    // Comparing with the starting text, instead of marking every change, lets an edit that is
    // taken back clear the pending mark.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this, owner, start] {
        if (owner)
            owner->setEditorPending(m_editor->toPlainText() != start);
    });
    // finished follows both accept and reject, so saving and cancelling each release the window
    // from its pending work.
    connect(this, &QDialog::finished, this, [owner] {
        if (owner)
            owner->setEditorPending(false);
    });
    column->addWidget(m_editor, 1);

    // Values the text cannot carry (code, symbols, undefined, bytes that are not UTF-8, …) show as
    // their nearest text; the save keeps them as stored and refuses a change to them.
    if (editing && !m_tooLarge) {
        bson_t stored;
        // bson_init_static copies nothing: stored reads the bytes of m_document, which outlive
        // this block. Bytes it rejects make it return false, and the note is left out.
        if (bson_init_static(&stored, reinterpret_cast<const uint8_t *>(m_document->bson.data()),
                             m_document->bson.size())) {
            constexpr std::size_t shownPaths = 8;
            // One path more than is shown is asked for, to learn whether others remain. Nine
            // results give eight names and "altri"; exactly eight give the names alone.
            const std::vector<std::string> paths = extjson::uncarriedPaths(stored, shownPaths + 1);
            if (!paths.empty()) {
                QStringList names;
                for (std::size_t i = 0; i < paths.size() && i < shownPaths; ++i)
                    names << QStringLiteral("«") + QString::fromStdString(visibleText(paths[i], 80)) +
                                 QStringLiteral("»");
                if (paths.size() > shownPaths)
                    names << tr("altri");
                auto *kept = plainLabel(tr("In sola lettura, perché il testo non può rappresentarli: %1. Il "
                                           "salvataggio li lascia come sono; si possono solo togliere.")
                                            .arg(names.join(QStringLiteral(", "))));
                kept->setObjectName("mongo.editor.kept");
                kept->setWordWrap(true);
                kept->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
                column->addWidget(kept);
            }
        }
    }

    m_error = plainLabel(QString());
    m_error->setObjectName("mongo.editor.error");
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    m_error->hide();
    column->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_progress = new QProgressBar;
    m_progress->setObjectName("mongo.editor.progress");
    // An empty range makes the bar a busy indicator, as a save reports no progress.
    m_progress->setRange(0, 0);
    m_progress->setFixedSize(60, 8);
    m_progress->setTextVisible(false);
    m_progress->hide();
    buttons->addWidget(m_progress);
    auto *cancel = new QPushButton(tr("Annulla"));
    cancel->setObjectName("mongo.editor.cancel");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    m_confirm = new QPushButton(editing ? tr("Salva") : tr("Inserisci"));
    m_confirm->setObjectName("mongo.editor.confirm");
    m_confirm->setDefault(true);
    m_confirm->setEnabled(!m_tooLarge);
    connect(m_confirm, &QPushButton::clicked, this, &DocumentEditorSheet::save);
    buttons->addWidget(m_confirm);
    column->addLayout(buttons);
    auto *saveKey = new QShortcut(QKeySequence::Save, this);
    connect(saveKey, &QShortcut::activated, this, &DocumentEditorSheet::save);

    // A model without a write guard gets no prompt.
    if (WriteGuard *guard = model.writeGuard())
        m_prompt = std::make_unique<WriteGuardPrompt>(*guard, *this, true);
}

// Defined here because a unique_ptr needs the complete WriteGuardPrompt to delete it, and this is
// where its header is included.
DocumentEditorSheet::~DocumentEditorSheet() = default;

void DocumentEditorSheet::showSaving(bool saving)
{
    m_saving = saving;
    m_progress->setVisible(saving);
    // One write per press: a second press while the first runs would insert the document twice.
    m_confirm->setEnabled(!saving && !m_tooLarge);
}

void DocumentEditorSheet::save()
{
    // Checked here as well as on the button: the save shortcut calls this directly, even while the
    // button is disabled.
    if (m_saving || m_tooLarge)
        return;
    showSaving(true);
    // "Annulla" stays available during a save, so the sheet may be gone when the answer comes; the
    // callback then does nothing.
    QPointer<DocumentEditorSheet> self(this);
    // m_document goes along with the text, and is empty for a new document, which is how the model
    // can tell an insertion from a change.
    m_model.saveDocument(m_editor->toPlainText().toStdString(), m_document, [self](std::optional<QString> error) {
        if (!self)
            return;
        // The button comes back before the result is looked at. After an error the sheet stays
        // open with the text intact, ready for another try.
        self->showSaving(false);
        if (!error) {
            self->accept();
            return;
        }
        self->m_error->setText(*error);
        self->m_error->show();
    });
}

} // namespace pelmar::app
