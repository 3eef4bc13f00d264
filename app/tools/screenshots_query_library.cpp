// The query library's scenes: the history and saved-queries panels filled, and the save sheet.
#include <QApplication>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/query_library/history_panel.h"
#include "app/query_library/history_panel_model.h"
#include "app/query_library/save_query_sheet.h"
#include "app/query_library/saved_queries_model.h"
#include "app/query_library/saved_queries_panel.h"
#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/tools/screenshot_scenes.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Fills a temporary query library with invented history entries, a folder and two saved queries,
// then photographs the two panels and the save sheet over it. The same connection id is stamped on
// the stored data and passed to the panels and the sheet, which ties them together. Each screen
// loads by itself, so the renderer waits for the expected number of entries before saving its
// picture.
bool renderQueryLibrary(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    // Comes before standardFiles(), because paths worked out earlier could not follow the
    // variable. The library then lies in a folder that is deleted at the end.
    qputenv("PELMAR_HOME", home.path().toUtf8());
    AppModel app(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    const Uuid connection = Uuid::random();
    auto store = app.queryLibrary();
    for (const char *statement :
         {"SELECT id, nome, citta FROM clienti WHERE citta = 'Torino' ORDER BY nome", "UPDATE ordini SET stato = 'spedito' WHERE id = 1042",
          "SELECT date_trunc('month', creato) AS mese, sum(totale)\nFROM ordini\nGROUP BY 1\nORDER BY 1",
          "SELECT * FROM prodotti WHERE prezzo > 100"}) {
        // The four entries differ only in their statement; connection, duration and row count are
        // the same for each.
        HistoryRecording run;
        run.statement = statement;
        run.connectionID = connection;
        run.connectionName = "Negozio";
        run.engine = "postgresql";
        run.database = "negozio";
        run.duration = 0.042;
        run.rowCount = 128;
        (void)store->record(run);
    }
    const Timestamp now = Timestamp::now();
    // The folder has no parent. Its id is used again for the first saved query and for the sheet's
    // preselected folder, while the second query is stored without a folder.
    const SavedQueryFolder reports{Uuid::random(), std::nullopt, "Report"};
    (void)store->saveFolder(reports);
    (void)store->save(SavedQuery{Uuid::random(), reports.id, "Vendite per mese",
                                 "SELECT date_trunc('month', creato) AS mese, sum(totale)\nFROM ordini\nGROUP BY 1\nORDER BY 1",
                                 connection, std::nullopt, "postgresql", now, now});
    (void)store->save(SavedQuery{Uuid::random(), std::nullopt, "Clienti di Torino",
                                 "SELECT id, nome, citta FROM clienti WHERE citta = 'Torino' ORDER BY nome", connection,
                                 std::nullopt, "postgresql", now, now});

    bool ok = true;
    {
        HistoryPanelModel model(app, connection, true);
        HistoryPanel panel(model);
        panel.resize(320, 520);
        // The 4 is the number of statements recorded above and must change with that list. The
        // result of the wait is not added to ok.
        waitFor([&] { return model.rows().size() == 4; }, 5000);
        ok &= save(&panel, folder, QStringLiteral("query-library-history"), dark);
    }
    {
        SavedQueriesModel model(app, connection, "negozio");
        SavedQueriesPanel panel(model);
        panel.resize(320, 520);
        // Two saved queries were stored, one in the folder and one outside it.
        waitFor([&] { return model.queries().size() == 2; }, 5000);
        ok &= save(&panel, folder, QStringLiteral("query-library-saved"), dark);
    }
    {
        // Prefilled with text, name and folder, as if an existing query were being saved.
        SaveQuerySheet sheet(app, SaveQueryRequest{"SELECT date_trunc('month', creato) AS mese, sum(totale)\nFROM ordini\nGROUP BY 1\nORDER BY 1",
                                                   connection, "Negozio", "postgresql", "negozio", "Vendite per mese",
                                                   reports.id});
        // Waits for the one stored folder, so the sheet has it to offer when the picture is taken.
        waitFor([&] { return sheet.model().folders().size() == 1; }, 5000);
        ok &= save(&sheet, folder, QStringLiteral("query-library-save-sheet"), dark);
    }
    return ok;
}

// Hands the renderer over during static initialisation; being const and in an unnamed namespace it
// stays private to this file.
const SceneRegistration registration(renderQueryLibrary);

} // namespace
