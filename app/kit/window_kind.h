// The kinds of windows the program opens, by identifier (QtCore only, for the models).
#pragma once

#include <functional>
#include <optional>

#include "core/base/uuid.h"

namespace pelmar::app {

enum class WindowKind { library, workspace, files, host, settings, syncMerge };

// How a model asks for a window: a kind and, for the groups, a value.
using OpenWindow = std::function<void(WindowKind kind, const std::optional<Uuid> &value)>;

} // namespace pelmar::app
