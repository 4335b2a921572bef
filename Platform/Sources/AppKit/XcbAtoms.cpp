/*
 * Turns a name into an X atom, blocking for one round trip to the server.
 */
#include "AppKit/XcbAtoms.h"

#include <cstdint>
#include <cstdlib>

namespace tarvix {

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name) {
  auto* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
      nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  // xcb hands over the reply malloc-allocated; free accepts null.
  std::free(reply);
  return atom;
}

}  // namespace tarvix
