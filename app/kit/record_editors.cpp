// The marks of record editors, kept as properties of the editors' windows.
#include "app/kit/record_editors.h"

#include <QApplication>
#include <QVariant>
#include <QWidget>

#include "app/kit/window_registry.h"

namespace pelmar::app {
namespace {

constexpr const char *recordProperty = "pelmar.editedRecord";
constexpr const char *libraryProperty = "pelmar.editedLibrary";

} // namespace

void markRecordEditor(QWidget *editor, const AppModel &app, const Uuid &id)
{
    editor->setProperty(recordProperty, QString::fromStdString(id.text()));
    editor->setProperty(libraryProperty, QVariant::fromValue(reinterpret_cast<quintptr>(&app)));
}

QWidget *openRecordEditor(const AppModel &app, const Uuid &id)
{
    const QString wanted = QString::fromStdString(id.text());
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->property(recordProperty).toString() == wanted &&
            window->property(libraryProperty).value<quintptr>() == reinterpret_cast<quintptr>(&app))
            return window;
    return nullptr;
}

bool bringRecordEditorForward(const AppModel &app, const Uuid &id)
{
    QWidget *editor = openRecordEditor(app, id);
    if (!editor)
        return false;
    // A sheet is modal to its window: that window comes forward first, the sheet over it.
    if (QWidget *owner = editor->parentWidget())
        raiseWindow(owner->window());
    raiseWindow(editor);
    return true;
}

} // namespace pelmar::app
