// libvterm opened on first use, every function bound.
#include "app/terminal/vterm_library.h"

#include "core/base/shared_library.h"

namespace pelmar::app {

namespace {

struct LoadedVTerm {
    SharedLibrary library{"libvterm.so.0", "libvterm0"};
    VTermLibrary functions;

    LoadedVTerm()
    {
        library.bindAll(functions, {
            {&VTermLibrary::new_, "vterm_new"},
            {&VTermLibrary::free, "vterm_free"},
            {&VTermLibrary::set_utf8, "vterm_set_utf8"},
            {&VTermLibrary::set_size, "vterm_set_size"},
            {&VTermLibrary::output_set_callback, "vterm_output_set_callback"},
            {&VTermLibrary::input_write, "vterm_input_write"},
            {&VTermLibrary::obtain_screen, "vterm_obtain_screen"},
            {&VTermLibrary::obtain_state, "vterm_obtain_state"},
            {&VTermLibrary::screen_set_callbacks, "vterm_screen_set_callbacks"},
            {&VTermLibrary::screen_set_damage_merge, "vterm_screen_set_damage_merge"},
            {&VTermLibrary::screen_enable_altscreen, "vterm_screen_enable_altscreen"},
            {&VTermLibrary::screen_reset, "vterm_screen_reset"},
            {&VTermLibrary::screen_flush_damage, "vterm_screen_flush_damage"},
            {&VTermLibrary::screen_get_cell, "vterm_screen_get_cell"},
            {&VTermLibrary::state_focus_in, "vterm_state_focus_in"},
            {&VTermLibrary::state_focus_out, "vterm_state_focus_out"},
            {&VTermLibrary::keyboard_key, "vterm_keyboard_key"},
            {&VTermLibrary::keyboard_unichar, "vterm_keyboard_unichar"},
            {&VTermLibrary::keyboard_start_paste, "vterm_keyboard_start_paste"},
            {&VTermLibrary::keyboard_end_paste, "vterm_keyboard_end_paste"},
            {&VTermLibrary::mouse_move, "vterm_mouse_move"},
            {&VTermLibrary::mouse_button, "vterm_mouse_button"},
        });
    }
};

} // namespace

Result<const VTermLibrary *, std::string> vtermLibrary()
{
    return loadedFunctions<LoadedVTerm>();
}

} // namespace pelmar::app
