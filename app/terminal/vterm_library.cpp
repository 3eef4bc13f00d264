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
        VTermLibrary &f = functions;
        library.bind(f.new_, "vterm_new");
        library.bind(f.free, "vterm_free");
        library.bind(f.set_utf8, "vterm_set_utf8");
        library.bind(f.set_size, "vterm_set_size");
        library.bind(f.output_set_callback, "vterm_output_set_callback");
        library.bind(f.input_write, "vterm_input_write");
        library.bind(f.obtain_screen, "vterm_obtain_screen");
        library.bind(f.obtain_state, "vterm_obtain_state");
        library.bind(f.screen_set_callbacks, "vterm_screen_set_callbacks");
        library.bind(f.screen_set_damage_merge, "vterm_screen_set_damage_merge");
        library.bind(f.screen_enable_altscreen, "vterm_screen_enable_altscreen");
        library.bind(f.screen_reset, "vterm_screen_reset");
        library.bind(f.screen_flush_damage, "vterm_screen_flush_damage");
        library.bind(f.screen_get_cell, "vterm_screen_get_cell");
        library.bind(f.state_focus_in, "vterm_state_focus_in");
        library.bind(f.state_focus_out, "vterm_state_focus_out");
        library.bind(f.keyboard_key, "vterm_keyboard_key");
        library.bind(f.keyboard_unichar, "vterm_keyboard_unichar");
        library.bind(f.keyboard_start_paste, "vterm_keyboard_start_paste");
        library.bind(f.keyboard_end_paste, "vterm_keyboard_end_paste");
        library.bind(f.mouse_move, "vterm_mouse_move");
        library.bind(f.mouse_button, "vterm_mouse_button");
    }
};

} // namespace

Result<const VTermLibrary *, std::string> vtermLibrary()
{
    return loadedFunctions<LoadedVTerm>();
}

} // namespace pelmar::app
