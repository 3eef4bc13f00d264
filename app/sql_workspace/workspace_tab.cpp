#include "app/sql_workspace/workspace_tab.h"

namespace pelmar::app {

namespace {

QString adminSymbol(const std::string &page)
{
    if (page == "processes")
        return QStringLiteral("cpu");
    if (page == "users")
        return QStringLiteral("person.2");
    if (page == "databaseSizes")
        return QStringLiteral("externaldrive");
    if (page == "tableSizes")
        return QStringLiteral("chart.bar.doc.horizontal");
    if (page == "variables")
        return QStringLiteral("slider.horizontal.3");
    return QStringLiteral("waveform.path.ecg");
}

} // namespace

QString WorkspaceTab::symbol() const
{
    switch (kind) {
    case WorkspaceTabKind::table: {
        const std::string_view name = symbolName(table() ? table()->ref().kind : DBObjectKind::table);
        return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    }
    case WorkspaceTabKind::query:
        return QStringLiteral("text.cursor");
    case WorkspaceTabKind::admin: {
        const auto *named = dynamic_cast<const NamedTabContent *>(content.get());
        return adminSymbol(named ? named->page() : std::string());
    }
    case WorkspaceTabKind::dashboard:
        return QStringLiteral("chart.bar.xaxis");
    case WorkspaceTabKind::relations:
        return QStringLiteral("point.3.connected.trianglepath.dotted");
    }
    return QStringLiteral("text.cursor");
}

} // namespace pelmar::app
