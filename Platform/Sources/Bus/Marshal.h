// Internal to the Bus module: writing values into sd-bus messages and reading them back. Runs on a
// connection's bus thread only. Byte arrays go in and out as one block (sd_bus_message_append_array,
// sd_bus_message_read_array), never byte by byte.
#pragma once

#include "Bus/Value.h"

#include <systemd/sd-bus.h>

namespace tarvix::bus::detail {

/// Whether sd-bus takes `text` as a string: UTF-8 without NUL and without noncharacters (U+FDD0 to
/// U+FDEF, U+FFFE and U+FFFF in every plane), which sd-bus refuses although they are well-formed.
bool isBusText(std::string_view text);
/// Makes every string among `arguments` text the bus takes, each ill-formed UTF-8 sequence and each
/// noncharacter becoming U+FFFD, so that an answer holding stray bytes (an error's description quoting
/// a raw body) still crosses the bus. Strings that are fine already are left alone, without copies. NUL
/// characters stay (the checks refuse them).
void makeTextValid(Arguments& arguments);
/// The same for one text.
std::string validText(std::string text);

/// Appends `arguments` to `message`; returns 0 or a negative errno from sd-bus.
int appendArguments(sd_bus_message* message, const Arguments& arguments);

/// Reads every remaining value of `message`. Throws BusError "InvalidArgs" for a malformed message or a
/// type the layer does not carry (unix file descriptors).
Arguments readArguments(sd_bus_message* message);

/// A BusError for a negative errno returned by sd-bus.
BusError errorFromErrno(int negativeErrno, const std::string& context);

/// A BusError carrying an sd_bus_error (a remote error reply).
BusError errorFromBusError(const sd_bus_error* error);

}  // namespace tarvix::bus::detail
