// The merge window's factory and presenter.
#include "app/sync/merge_window_presenter.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "app/kit/app_model.h"
#include "app/kit/window_registry.h"
#include "app/sync/cloud_sync_controller.h"
#include "app/sync/merge_window.h"
#include "app/sync/merge_window_model.h"

namespace pelmar::app {

QWidget *makeSyncMergeWindow(AppModel &model)
{
    // The cast gives null both when there is no cloud sync and when it is another kind of
    // controller; either way the window with the note is made.
    auto *controller = dynamic_cast<CloudSyncController *>(model.cloudSync());
    const SyncMerge *plan = controller ? controller->sync().pendingMerge() : nullptr;
    if (!plan) {
        auto *empty = new QWidget;
        empty->setObjectName(QStringLiteral("syncMerge"));
        empty->setWindowTitle(SyncMergeModel::title());
        empty->setFixedSize(640, 600);
        auto *layout = new QVBoxLayout(empty);
        auto *note = new QLabel(SyncMergeModel::tr("Niente da unire."), empty);
        note->setAlignment(Qt::AlignCenter);
        note->setEnabled(false);
        layout->addWidget(note);
        return empty;
    }
    // The controller may be replaced while the window is open: the answers then go nowhere.
    QPointer<CloudSyncController> target(controller);
    SyncMergeModel::Actions actions{[target](const SyncMerge::Choices &choices) {
                                        if (target)
                                            target->sync().commitMerge(choices);
                                    },
                                    [target] {
                                        if (target)
                                            target->sync().cancelMerge();
                                    }};
    // The model takes the plan by value, so the window works on its own copy and does not depend
    // on the pending one staying alive. The window owns the model.
    return new SyncMergeWindow(new SyncMergeModel(*plan, std::move(actions)));
}

void presentSyncMerge(AppModel &model, WindowRegistry &windows)
{
    // Compares what should be with what is, and acts only when they disagree, so extra signals do
    // no harm. It holds both arguments by reference, so the model and the registry must outlive
    // the connections.
    const auto follow = [&model, &windows] {
        SyncController *sync = model.cloudSync();
        const bool waiting = sync && sync->hasPendingMerge();
        QWidget *open = windows.window(WindowKind::syncMerge);
        if (waiting && !open)
            windows.open(WindowKind::syncMerge);
        else if (!waiting && open)
            open->close();
    };
    // With the registry as context object, Qt drops these connections when it is destroyed.
    QObject::connect(&model, &AppModel::cloudSyncStateChanged, &windows, follow);
    QObject::connect(&model, &AppModel::cloudSyncChanged, &windows, follow);
    // A plan may already be waiting before any signal is sent.
    follow();
}

} // namespace pelmar::app
