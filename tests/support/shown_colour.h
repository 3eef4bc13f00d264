// Whether a grabbed image shows a colour inside an area: some pixel within a small distance of
// it (text is drawn with anti-aliased edges, its strokes in the colour itself).
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <algorithm>
#include <cstdlib>

namespace pelmar::test {

inline bool showsColourIn(const QImage &shot, const QRect &area, const QColor &colour)
{
    const QRect inside = area.intersected(shot.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                    std::abs(pixel.blue() - colour.blue()) <
                24)
                return true;
        }
    return false;
}

} // namespace pelmar::test
