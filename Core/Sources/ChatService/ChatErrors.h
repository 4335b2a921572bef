// What a failed reply shows the user when the link to the completion agent failed: the chat error
// texts of the JSON-RPC link's error kinds. The link tells four kinds apart (a server error, a
// timeout, a message it could not decode, a server that is not running); the other texts of the
// table have no kind here yet.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tarvix {

/// The text of a link error, or none when `error` is not one (it then reaches the caller as it is).
std::optional<std::string> chatErrorText(const std::exception& error);

/// The text a failed reply shows for any error: a link error's own text, else the error's
/// description.
std::string chatFailureText(const std::exception_ptr& error);

}  // namespace tarvix
