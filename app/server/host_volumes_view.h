// The overview's volumes: a list model of the volume rows and the view that draws them. A read
// that changes figures only repaints the rows it changed; the view shows at most a first screen of
// rows and scrolls the rest, so that a server of thousands of volumes costs what a screen does.
#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QListView>
#include <vector>

#include "app/server/host_overview_content.h"

namespace pelmar::app {

// The tint of a gauge or a volume bar of the level.
QColor usageLevelColor(UsageLevel level);

class VolumeListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { spaceTextRole = Qt::UserRole + 1, fractionRole, levelRole };

    explicit VolumeListModel(QObject *parent = nullptr);

    // The same number of rows: the changed span is told; another number: one reset.
    void setVolumes(std::vector<VolumeContent> volumes);
    const std::vector<VolumeContent> &volumes() const { return m_volumes; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    std::vector<VolumeContent> m_volumes;
};

// Rows of one height, drawn by a delegate: the disk icon, the mount point, the space text and the
// bar tinted by the level. As tall as its rows up to `firstScreenRows`, then it scrolls.
class VolumeListView : public QListView {
    Q_OBJECT
public:
    static constexpr int firstScreenRows = 8;

    explicit VolumeListView(QWidget *parent = nullptr);
    int rowHeight() const;
    // Fits the height to the model's rows, up to the first screen.
    void fitRows();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void changeEvent(QEvent *event) override;
};

} // namespace pelmar::app
