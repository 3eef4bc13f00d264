// The one conversion between the UTF-8 text of the libraries below app/ and Qt's QString.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "core/base/display_text.h"

namespace pelmar::app {

inline QString qText(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// An outside name as the screens show it: characters that hide or reorder text written out, and
// at most `maxCharacters` of them (0: no bound), cut in the middle.
inline QString shownName(std::string_view name, std::size_t maxCharacters = 0)
{
    return qText(visibleText(name, maxCharacters));
}

inline std::string stdText(const QString &text)
{
    return text.toStdString();
}

} // namespace pelmar::app
