// The controls of a one-row bar as a person sees them: every shown button and named label lies
// whole inside the bar, none over another, and no button (nor, unless the bar's texts may yield
// their width, a label) is narrower than its own width.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <algorithm>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace pelmar::test {

inline void expectControlsWhole(QWidget &bar, bool labelsYield = false)
{
    std::vector<std::pair<QWidget *, QRect>> shown;
    for (QWidget *control : bar.findChildren<QWidget *>()) {
        const bool button = qobject_cast<QAbstractButton *>(control) != nullptr;
        const bool label = qobject_cast<QLabel *>(control) != nullptr && !control->objectName().isEmpty();
        if (!control->isVisibleTo(&bar) || !(button || label))
            continue;
        const QRect place(control->mapTo(&bar, QPoint(0, 0)), control->size());
        const std::string name = control->objectName().toStdString();
        EXPECT_GE(place.left(), 0) << name;
        EXPECT_LE(place.right(), bar.width() - 1) << name;
        if (button || !labelsYield) {
            const int own = std::clamp(control->sizeHint().width(), control->minimumWidth(), control->maximumWidth());
            EXPECT_GE(place.width(), own) << name << " squeezed";
        }
        for (const auto &[other, otherPlace] : shown)
            EXPECT_FALSE(place.intersects(otherPlace)) << name << " over " << other->objectName().toStdString();
        shown.emplace_back(control, place);
    }
}

} // namespace pelmar::test
