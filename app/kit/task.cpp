// The event types a task posts to its receiver, registered once for the program.
#include "app/kit/task.h"

namespace pelmar::app::task_detail {

QEvent::Type finishedEventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QEvent::Type partEventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace pelmar::app::task_detail
