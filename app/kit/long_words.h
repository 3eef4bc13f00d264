// Text views that never hang on a long word. Qt, wrapping at word boundaries, looks for the end of
// the word at every line it lays out: a word of a million characters (a value in base64, a model's
// runaway answer, a pasted blob) costs a pass over the rest of the word per line, close to a minute
// for one layout. A view watched here wraps anywhere from the moment its text holds such a word.
#pragma once

class QPlainTextEdit;
class QStringView;

namespace pelmar::app {

// Whether `text` holds a run of more than `longWordLength` characters without a space.
bool holdsLongWord(QStringView text);
inline constexpr long long longWordLength = 1000;

// From now on `view` switches to wrapping anywhere as soon as a change brings a long word into it
// (and stays so: switching back and forth would lay the whole text out again each time).
void wrapLongWordsAnywhere(QPlainTextEdit *view);

} // namespace pelmar::app
