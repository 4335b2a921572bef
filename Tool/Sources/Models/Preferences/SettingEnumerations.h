// The enumerations that settings hold to select a mode or a provider. The suite stores each as its
// raw value: text for the first three, an integer for the others.
#pragma once

#include <cstdint>
#include <string_view>

#include "JSONCoding/RawValue.h"

namespace tarvix {

// The order of the enumerators has no effect on stored settings, because the raw texts are listed
// separately below. Changing one of those texts does affect them.
enum class SuggestionQuality { fast, balance, accurate, extremeAccurate, extremeFast };
/// `xcdoeOutsideRight` is spelt as the stored settings spell it.
enum class ChatPanelDefaultLocationType { xcodeInsideRight, xcodeOutsideLeft, xcdoeOutsideRight };
enum class ChatFeatureProvider { openAI, azureOpenAI };
enum class NodeRunner { env, bash, shell };
enum class PromptToCodeFeatureProvider { openAI };
enum class SuggestionFeatureProvider { tarvix };

// Pairs each enumerator with its raw value. A new enumerator needs a pair here too, since the
// compiler does not report one that is left out.
template <>
struct RawValueCases<SuggestionQuality> {
  using Q = SuggestionQuality;
  static constexpr std::string_view typeName = "SuggestionQuality";
  // `std::to_array` counts the pairs itself, but the pair type has to be spelled out because it
  // cannot be deduced from nested braces.
  static constexpr auto cases =
      std::to_array<std::pair<Q, std::string_view>>({{Q::fast, "fast"},
                                                     {Q::balance, "balance"},
                                                     {Q::accurate, "accurate"},
                                                     {Q::extremeAccurate, "extremeAccurate"},
                                                     {Q::extremeFast, "extremeFast"}});
};

template <>
struct RawValueCases<ChatPanelDefaultLocationType> {
  using L = ChatPanelDefaultLocationType;
  static constexpr std::string_view typeName = "ChatPanelDefaultLocationType";
  static constexpr auto cases = std::to_array<std::pair<L, std::string_view>>({
      {L::xcodeInsideRight, "xcodeInsideRight"},
      {L::xcodeOutsideLeft, "xcodeOutsideLeft"},
      {L::xcdoeOutsideRight, "xcdoeOutsideRight"},
  });
};

template <>
struct RawValueCases<ChatFeatureProvider> {
  using P = ChatFeatureProvider;
  static constexpr std::string_view typeName = "ChatFeatureProvider";
  static constexpr auto cases =
      std::to_array<std::pair<P, std::string_view>>({{P::openAI, "openAI"}, {P::azureOpenAI, "azureOpenAI"}});
};

template <>
struct RawValueCases<NodeRunner> {
  using R = NodeRunner;
  static constexpr std::string_view typeName = "NodeRunner";
  // The second type of the pair, `std::int64_t`, makes the raw value an integer. The numbers are
  // written out, so `bash` stays 1 even if the enumerators are reordered.
  static constexpr auto cases =
      std::to_array<std::pair<R, std::int64_t>>({{R::env, 0}, {R::bash, 1}, {R::shell, 2}});
};

template <>
struct RawValueCases<PromptToCodeFeatureProvider> {
  static constexpr std::string_view typeName = "PromptToCodeFeatureProvider";
  // With one pair, 0 is the only raw value that has a case; a stored 1 matches none.
  static constexpr auto cases = std::to_array<std::pair<PromptToCodeFeatureProvider, std::int64_t>>(
      {{PromptToCodeFeatureProvider::openAI, 0}});
};

template <>
struct RawValueCases<SuggestionFeatureProvider> {
  static constexpr std::string_view typeName = "SuggestionFeatureProvider";
  // Here 0 stands for `tarvix`, while for prompt to code it stands for `openAI`: a raw integer has
  // meaning only together with its setting's type.
  static constexpr auto cases = std::to_array<std::pair<SuggestionFeatureProvider, std::int64_t>>(
      {{SuggestionFeatureProvider::tarvix, 0}});
};

}  // namespace tarvix
