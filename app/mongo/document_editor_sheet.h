// DocumentEditorSheet: the sheet in which a document of a MongoDB window is written as Extended
// JSON and inserted, or a stored document edited and saved. The text is the sheet's own copy
// until the save; the write guard's questions show inside the sheet; the confirm button waits
// while a save runs, so that one press writes once.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>

#include "core/document/document_row.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class JsonTextView;
class MongoWorkspaceModel;
class WriteGuardPrompt;

class DocumentEditorSheet : public QDialog {
    Q_OBJECT
public:
    // The new document's starting text: a brace, a line of two spaces, a brace.
    static constexpr std::string_view newDocumentText = "{\n  \n}";
    // A document whose text is longer is not edited here: the sheet shows the first
    // shownPrefixBytes of it, read-only, with its size, and cannot save.
    static constexpr std::size_t editableTextBytes = 1 << 20;
    static constexpr std::size_t shownPrefixBytes = 64 << 10;

    // `document` absent: a new document.
    DocumentEditorSheet(MongoWorkspaceModel &model, std::optional<DocumentRow> document, SettingsStore *settings,
                        QWidget *parent);
    ~DocumentEditorSheet() override;

    JsonTextView *editor() const { return m_editor; }
    QPushButton *confirmButton() const { return m_confirm; }
    QLabel *errorLabel() const { return m_error; }
    WriteGuardPrompt *guardPrompt() const { return m_prompt.get(); }
    bool isSaving() const { return m_saving; }

    void save();

private:
    void showSaving(bool saving);
    bool m_tooLarge = false;

    MongoWorkspaceModel &m_model;
    std::optional<DocumentRow> m_document;
    JsonTextView *m_editor = nullptr;
    QLabel *m_error = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_confirm = nullptr;
    std::unique_ptr<WriteGuardPrompt> m_prompt;
    bool m_saving = false;
};

} // namespace pelmar::app
