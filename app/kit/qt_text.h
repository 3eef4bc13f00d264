// The one conversion between the UTF-8 text of the libraries below app/ and Qt's QString.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace pelmar::app {

inline QString qText(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

inline std::string stdText(const QString &text)
{
    return text.toStdString();
}

} // namespace pelmar::app
