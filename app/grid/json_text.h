// The JSON helpers of the document and key-value screens: re-indenting a JSON text with sorted
// keys, telling a JSON object or array from other text, and the colouring rules of the JSON view.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <optional>
#include <vector>

#include "app/kit/theme.h"

namespace pelmar::app::jsontext {

inline constexpr qsizetype highlightLimit = 999999;

// Pretty-printed with two spaces, keys sorted, "/" unescaped, numbers as written; absent for
// invalid JSON and for a bare top-level value.
std::optional<QString> prettyPrinted(const QString &text);
// A JSON object or array (after trimming) of at most 999999 UTF-8 bytes that parses.
bool isJSONDocument(const QString &text);

struct ColorRule {
    QRegularExpression pattern;
    ColorPair color;
    // The capture group that is coloured (0: the whole match); a match without it colours nothing.
    int group = 0;
};
// The eight patterns in the order they are applied; a later one wins where matches overlap.
const std::vector<ColorRule> &colorRules();

} // namespace pelmar::app::jsontext
