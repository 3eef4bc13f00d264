// Screenshot scenes of the relations designer over the "Negozio" SQLite file: its tables as cards
// in the automatic arrangement with their foreign keys drawn as links; a column of "spedizioni"
// being dragged onto the key of "ordini" (the dashed line and the lit target row); and the
// definition sheet that the drop opens, with its statements; and the constraint of a link.
#include <QApplication>
#include <QTemporaryDir>

#include <QMouseEvent>

#include <algorithm>

#include "app/relations/relation_sheet.h"
#include "app/relations/relations_model.h"
#include "app/relations/relations_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/tools/screenshot_scenes.h"
#include "core/settings/settings_store.h"
#include "core/session/sql_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Builds a throwaway database, loads its catalog into a workspace and photographs one live view
// while synthetic mouse events act on it. The workspace feeds the model and the model feeds the
// view; the model's tables and positions also give the geometry that turns table names into
// pointer coordinates. The steps run strictly in order, because each picture depends on what the
// gesture before it left behind: the sheet opened by the drop has to be gone before the link is
// double-clicked. A failed setup or a missing link returns false at once, while a failed picture
// only clears the running result.
bool renderRelations(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    const auto shop = sqliteShop(
        home.filePath("negozio.sqlite"),
        {"CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT NOT NULL, citta TEXT)",
         "CREATE TABLE prodotti (id INTEGER PRIMARY KEY, nome TEXT NOT NULL, prezzo NUMERIC)",
         "CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente INTEGER NOT NULL REFERENCES clienti(id) ON "
         "DELETE CASCADE, totale NUMERIC, creato TEXT)",
         "CREATE TABLE righe (ordine INTEGER REFERENCES ordini(id), prodotto INTEGER REFERENCES prodotti(id), "
         "quantita INTEGER, PRIMARY KEY (ordine, prodotto))",
         "CREATE TABLE profili (cliente INTEGER PRIMARY KEY REFERENCES clienti(id), nota TEXT)",
         "CREATE TABLE registro (id INTEGER PRIMARY KEY, evento TEXT)",
         "CREATE TABLE spedizioni (id INTEGER PRIMARY KEY, ordine INTEGER, corriere TEXT, partita TEXT)"});
    if (!shop)
        return false;
    const std::shared_ptr<SQLSession> session = openShop(*shop);
    if (!session)
        return false;
    SettingsStore settings(std::filesystem::path(home.path().toStdString()) / "settings.json");
    // Both session arguments are the same session, so the workspace's two roles share it here.
    SQLWorkspaceModel workspace(session, session, *shop, settings);
    bool loaded = false;
    workspace.loadCatalog([&] { loaded = true; });
    waitFor([&] { return loaded; });

    RelationsModel model(workspace);
    RelationsView view(model);
    view.resize(1000, 640);
    view.show();
    // Seven is the number of CREATE TABLE statements above; a table added there has to be counted
    // here too, or the condition never holds.
    waitFor([&] { return !model.isLoading() && model.tables().size() == 7; });
    bool ok = save(&view, folder, QStringLiteral("relations-canvas"), dark);

    // spedizioni.ordine's handle dragged over the key row of ordini.
    namespace G = RelationsGeometry;
    RelationsCanvas *canvas = view.canvas();
    // The dereference needs the named table to be among the model's cards, so these lines come
    // after the wait for all seven.
    const QRectF from = *G::cardRect(model.tables(), model.positions(), "spedizioni");
    const QRectF to = *G::cardRect(model.tables(), model.positions(), "ordini");
    // Fields count from zero in column order: id is 0, so 1 is the ordine column.
    const QPointF handle = G::fieldHandleCentre(from, 1, G::Side::trailing);
    // The height comes from field 0 of ordini, its id key, while x lies 80 inside the card's left
    // edge, so the pointer ends over the row.
    const QPointF target(to.left() + 80, G::fieldHandleCentre(to, 0, G::Side::leading).y());
    auto send = [canvas](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, at, canvas->mapToGlobal(at), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &event);
    };
    // The gesture runs as a real mouse would deliver it: a hover 20 left of the handle, the press,
    // a first move of 30 with the button held, then the move to the target. The release waits
    // until the picture is saved, since it ends the drag.
    send(QEvent::MouseMove, handle - QPointF(20, 0), Qt::NoButton, Qt::NoButton);
    send(QEvent::MouseButtonPress, handle, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, handle + QPointF(30, 0), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, target, Qt::NoButton, Qt::LeftButton);
    ok &= save(&view, folder, QStringLiteral("relations-drag"), dark);
    send(QEvent::MouseButtonRelease, target, Qt::LeftButton, Qt::NoButton);
    waitFor([&] { return view.relationSheet() && view.relationSheet()->isVisible(); });
    if (RelationSheet *sheet = view.relationSheet()) {
        ok &= save(sheet, folder, QStringLiteral("relations-sheet"), dark);
        sheet->reject();
    } else {
        ok = false;
    }
    waitFor([&] { return !view.relationSheet(); });

    // A double click on the link from ordini to clienti shows its constraint.
    const auto links = model.links();
    // Both ends are compared because profili also references clienti; testing the target alone
    // could pick the wrong link.
    const auto link = std::find_if(links.begin(), links.end(),
                                   [](const RelationsLink &each) { return each.from == "ordini" && each.to == "clienti"; });
    if (link == links.end())
        return false;
    const QPointF middle = G::pointOnCurve(*G::linkCurve(model.tables(), model.positions(), *link), 0.5);
    // Qt reports a double click as press, release, double click, release: the third event stands
    // in place of a second press.
    send(QEvent::MouseButtonPress, middle, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, middle, Qt::LeftButton, Qt::NoButton);
    send(QEvent::MouseButtonDblClick, middle, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, middle, Qt::LeftButton, Qt::NoButton);
    waitFor([&] { return view.formulaSheet() && view.formulaSheet()->isVisible(); });
    if (LinkFormulaSheet *sheet = view.formulaSheet())
        ok &= save(sheet, folder, QStringLiteral("relations-formula"), dark);
    else
        ok = false;
    return ok;
}

SceneRegistration registration(renderRelations);

} // namespace
