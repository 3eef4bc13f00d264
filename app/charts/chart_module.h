// ChartModule: the charts the program draws with Qt Charts, built by a module of their own
// (libpelmar_charts.so, opened with the first chart) so that the program's start binds neither
// Qt Charts nor the OpenGL modules it brings. Everything crosses as plain values the program
// has already worked out (names, categories, numbers with their texts, colours); the module only
// builds and updates the chart widgets. The module is built from the same sources as the
// program, and this header is all the two share.
#pragma once

#include <QColor>
#include <QLocale>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <vector>

class QWidget;

namespace pelmar::charts {

// Raised whenever a type or a function below changes: a module of another build is refused.
inline constexpr int chartModuleVersion = 1;
inline constexpr char chartModuleFile[] = "libpelmar_charts.so";
// extern "C" const ChartModule *pelmar_chart_module(int version): the module's one entry point,
// null when `version` is not its own.
inline constexpr char chartModuleEntry[] = "pelmar_chart_module";

// Colours of the axes and of the numbers beside them.
struct AxisColors {
    QColor labels;
    QColor grid;
};

// One value of a bar or line chart: its category's and its series's index, and the value's text
// in the interface's number format for the label above its mark.
struct ChartMark {
    int category = 0;
    int series = 0;
    double value = 0;
    QString text;
};

struct ChartSeries {
    QString name;
    QColor color;
};

// Bars (side by side per category; a category without a value in a series draws no bar) or lines
// with their points, over the categories in order. The legend shows from two series on.
struct CategoryChart {
    bool bars = true;
    QStringList categories;
    std::vector<ChartSeries> series;
    // In the rows' order; a bar shows the last value of its category and series.
    std::vector<ChartMark> marks;
    // Value labels above the marks; a crowded chart goes without.
    bool labelled = false;
    // The value axis's numbers are written as this locale writes them.
    QLocale numberLocale;
    AxisColors axes;
    QColor legendText;
};

struct PieSlice {
    QString label;
    double value = 0;
    QColor color;
};

// A ring (no legend: the card draws its own beside it); the sectors are parted by lines of `gap`.
struct PieRing {
    std::vector<PieSlice> slices;
    QColor gap;
};

// The two lines of a server's recent CPU and memory use, in percent over time.
struct HistoryNames {
    QString cpu;
    QString memory;
};

struct History {
    // x: milliseconds since the epoch; y: percent.
    std::vector<QPointF> cpu;
    std::vector<QPointF> memory;
    // The time axis's range in milliseconds since the epoch, and how its times are written
    // (QDateTime's format); an empty history leaves the axis as it is.
    bool hasRange = false;
    qint64 from = 0;
    qint64 to = 0;
    QString timeFormat;
};

struct HistoryColors {
    QColor background;
    QColor legendText;
    AxisColors axes;
    QColor cpu;
    QColor memory;
};

// Every widget returned is a child of `parent` and lives as long as Qt lets it; the module keeps
// nothing of it.
class ChartModule {
public:
    virtual QWidget *categoryChart(const CategoryChart &chart, QWidget *parent) const = 0;
    virtual QWidget *pieRing(const PieRing &ring, QWidget *parent) const = 0;
    virtual QWidget *historyChart(const HistoryNames &names, QWidget *parent) const = 0;
    // On a widget historyChart returned.
    virtual void showHistory(QWidget *chart, const History &history) const = 0;
    virtual void colorHistory(QWidget *chart, const HistoryColors &colors) const = 0;

protected:
    ~ChartModule() = default;
};

using ChartModuleEntry = const ChartModule *(*)(int version);

} // namespace pelmar::charts
