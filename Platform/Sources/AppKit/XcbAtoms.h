// The X server's atoms by name, for the few places that ask the server itself through xcb (the
// current desktop, the window manager's desktops of a window, the compositing manager's selection).
#pragma once

#include <xcb/xcb.h>

#include <string_view>

namespace tarvix {

/// The atom named `name`, made if the server has none yet; XCB_ATOM_NONE when the server did not answer.
xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name);

}  // namespace tarvix
