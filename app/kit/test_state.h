// TestState: what one inline test row of an editor shows (a connection's, a server's, a file
// access's test): idle, running, or its outcome with its text.
#pragma once

#include <QString>

#include <utility>

namespace pelmar::app {

struct TestState {
    enum class Kind { success, failure, idle, running };
    Kind kind = Kind::idle;
    QString text;

    static TestState idle() { return {}; }
    static TestState running() { return {Kind::running, {}}; }
    static TestState success(QString text) { return {Kind::success, std::move(text)}; }
    static TestState failure(QString text) { return {Kind::failure, std::move(text)}; }
    bool isRunning() const { return kind == Kind::running; }
    bool operator==(const TestState &) const = default;
};

} // namespace pelmar::app
