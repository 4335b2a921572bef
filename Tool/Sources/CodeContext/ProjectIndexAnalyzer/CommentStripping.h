// Removing comments from source text while keeping everything else: code, string and character
// literals (a "/" or a URL inside one stays), and every line break, so that line numbers stay and a
// comment above a declaration becomes empty lines.
#pragma once

#include <string>
#include <string_view>

namespace tarvix {

enum class CommentDialect {
  /// Nested block comments; "…", multi-line """…""" and raw #"…"# strings with interpolation.
  swift,
  /// Block comments end at the first "*/"; "…" strings and '…' character literals.
  c,
};

/// The text without its comments. An unterminated comment or literal runs to the end of the text,
/// as a compiler reads it.
std::string strippingComments(std::string_view text, CommentDialect dialect = CommentDialect::swift);

}  // namespace tarvix
