// HostOverviewView: the overview section of a server window: "Server non raggiungibile" with
// "Riprova", the loading spinner, or the dashboard of CPU and memory gauges, load and uptime
// tiles, the CPU and memory history chart and the list of volumes. While it is on screen the
// model's facts loop runs; leaving the screen stops it.
#pragma once

#include <QColor>
#include <QWidget>
#include <optional>
#include <vector>

class QGridLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace pelmar::charts {
class ChartModule;
}

namespace pelmar::app {

class HostModel;
struct GaugeContent;
struct InfoContent;
struct VolumeContent;
class VolumeListModel;
class VolumeListView;

// A rounded card in the tile colour, behind its children.
class OverviewCard : public QWidget {
    Q_OBJECT
public:
    explicit OverviewCard(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A ring gauge with its percentage, title and detail.
class GaugeTile : public OverviewCard {
    Q_OBJECT
public:
    explicit GaugeTile(QWidget *parent = nullptr);
    void setContent(const GaugeContent &content);
    std::optional<double> value() const { return m_value; }
    QString valueText() const { return m_valueText; }
    QColor tint() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_title = nullptr;
    QLabel *m_detail = nullptr;
    std::optional<double> m_value;
    QString m_valueText;
    int m_level = 0;
};

class InfoTile : public OverviewCard {
    Q_OBJECT
public:
    explicit InfoTile(QWidget *parent = nullptr);
    void setContent(const InfoContent &content);

private:
    QLabel *m_title = nullptr;
    QLabel *m_value = nullptr;
    QLabel *m_detail = nullptr;
};

class HostOverviewView : public QWidget {
    Q_OBJECT
public:
    explicit HostOverviewView(HostModel &model, QWidget *parent = nullptr);
    ~HostOverviewView() override;

    // The history chart the charts module drew, or the text of why there is none.
    QWidget *historyChart() const { return m_historyChart; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildUnreachable();
    QWidget *buildLoading();
    QWidget *buildDashboard();
    void refresh();
    void refreshHistory();
    void refreshVolumes(std::vector<VolumeContent> volumes);
    void placeTiles();
    void applyColors();

    HostModel &m_model;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_unreachable = nullptr;
    QLabel *m_errorText = nullptr;
    QPushButton *m_retry = nullptr;
    QWidget *m_loading = nullptr;
    QWidget *m_dashboard = nullptr;
    QGridLayout *m_tileGrid = nullptr;
    int m_tileColumns = 0;
    GaugeTile *m_cpu = nullptr;
    GaugeTile *m_memory = nullptr;
    InfoTile *m_load = nullptr;
    InfoTile *m_uptime = nullptr;
    OverviewCard *m_historyCard = nullptr;
    QLabel *m_stale = nullptr;
    QLabel *m_caption = nullptr;
    // Null when the charts module cannot be opened.
    const charts::ChartModule *m_charts = nullptr;
    QWidget *m_historyChart = nullptr;
    VolumeListModel *m_volumeModel = nullptr;
    VolumeListView *m_volumeList = nullptr;
};

} // namespace pelmar::app
