// The functions of libvterm the terminal screen calls, from the library opened with the first
// terminal rather than bound at the program's start.
#pragma once

#include <vterm.h>

#include <string>

#include "core/base/result.h"

namespace pelmar::app {

struct VTermLibrary {
    decltype(&::vterm_new) new_ = nullptr;
    decltype(&::vterm_free) free = nullptr;
    decltype(&::vterm_set_utf8) set_utf8 = nullptr;
    decltype(&::vterm_set_size) set_size = nullptr;
    decltype(&::vterm_output_set_callback) output_set_callback = nullptr;
    decltype(&::vterm_input_write) input_write = nullptr;
    decltype(&::vterm_obtain_screen) obtain_screen = nullptr;
    decltype(&::vterm_obtain_state) obtain_state = nullptr;
    decltype(&::vterm_screen_set_callbacks) screen_set_callbacks = nullptr;
    decltype(&::vterm_screen_set_damage_merge) screen_set_damage_merge = nullptr;
    decltype(&::vterm_screen_enable_altscreen) screen_enable_altscreen = nullptr;
    decltype(&::vterm_screen_reset) screen_reset = nullptr;
    decltype(&::vterm_screen_flush_damage) screen_flush_damage = nullptr;
    decltype(&::vterm_screen_get_cell) screen_get_cell = nullptr;
    decltype(&::vterm_state_focus_in) state_focus_in = nullptr;
    decltype(&::vterm_state_focus_out) state_focus_out = nullptr;
    decltype(&::vterm_keyboard_key) keyboard_key = nullptr;
    decltype(&::vterm_keyboard_unichar) keyboard_unichar = nullptr;
    decltype(&::vterm_keyboard_start_paste) keyboard_start_paste = nullptr;
    decltype(&::vterm_keyboard_end_paste) keyboard_end_paste = nullptr;
    decltype(&::vterm_mouse_move) mouse_move = nullptr;
    decltype(&::vterm_mouse_button) mouse_button = nullptr;
};

// libvterm opened once, at the first call from any thread; or why it cannot be.
Result<const VTermLibrary *, std::string> vtermLibrary();

} // namespace pelmar::app
