// Where two pictures of one size first differ, and how: what a failed comparison of pixels says.
#pragma once

#include <QImage>
#include <QString>
#include <string>

namespace pelmar::test {

inline std::string firstDifference(const QImage &ours, const QImage &theirs)
{
    if (ours.size() != theirs.size())
        return QStringLiteral("sizes %1x%2 and %3x%4")
            .arg(ours.width())
            .arg(ours.height())
            .arg(theirs.width())
            .arg(theirs.height())
            .toStdString();
    for (int y = 0; y < ours.height(); ++y)
        for (int x = 0; x < ours.width(); ++x)
            if (ours.pixel(x, y) != theirs.pixel(x, y))
                return QStringLiteral("first at %1,%2: %3 instead of %4")
                    .arg(x)
                    .arg(y)
                    .arg(ours.pixel(x, y), 8, 16)
                    .arg(theirs.pixel(x, y), 8, 16)
                    .toStdString();
    return {};
}

} // namespace pelmar::test
