// Small texts about a connection that the workspace window, its bar and its screens share; the
// place and latency texts are the kit's (app/kit/formatting.h).
#pragma once

#include <QString>
#include <optional>

#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "app/kit/formatting.h"

namespace pelmar::app {

// The version text before its first " (".
QString versionHead(const QString &serverVersion);

} // namespace pelmar::app
