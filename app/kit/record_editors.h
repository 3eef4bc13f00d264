// RecordEditors: a library record (connection, SSH server, SFTP login) has one editor at a time,
// whichever window opened it. An editor sheet marks itself with the record it edits; an opener
// asks for the open editor of a record and brings it forward instead of making a second one.
#pragma once

#include "core/base/uuid.h"

class QWidget;

namespace pelmar::app {

class AppModel;

// Marks `editor` (a window) as the editor of record `id` of `app`'s library.
void markRecordEditor(QWidget *editor, const AppModel &app, const Uuid &id);
// The visible editor of record `id` of `app`'s library, in any window; none when it is not open.
QWidget *openRecordEditor(const AppModel &app, const Uuid &id);
// Brings the open editor of `id` to the front, with the window it sits on; false when none is open.
bool bringRecordEditorForward(const AppModel &app, const Uuid &id);

} // namespace pelmar::app
