// The index-store reader's record of one occurrence of a symbol, as far as the code context finder
// keeps it: the symbol, where it occurs, the roles of that occurrence and its relations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvix {

enum class SymbolKind {
  unknown,
  module,
  namespace_,
  namespaceAlias,
  macro,
  enum_,
  struct_,
  class_,
  protocol,
  extension,
  union_,
  typealias,
  function,
  variable,
  field,
  enumConstant,
  instanceMethod,
  classMethod,
  staticMethod,
  instanceProperty,
  classProperty,
  staticProperty,
  constructor,
  destructor,
  conversionFunction,
  parameter,
  using_,
  concept_,
  commentTag,
};

/// A set of roles, as the index store's bit mask.
struct SymbolRoles {
  static constexpr std::uint64_t declaration = 1 << 0;
  static constexpr std::uint64_t definition = 1 << 1;
  static constexpr std::uint64_t reference = 1 << 2;
  static constexpr std::uint64_t read = 1 << 3;
  static constexpr std::uint64_t write = 1 << 4;
  static constexpr std::uint64_t call = 1 << 5;
  static constexpr std::uint64_t dynamic = 1 << 6;
  static constexpr std::uint64_t addressOf = 1 << 7;
  static constexpr std::uint64_t implicit = 1 << 8;

  std::uint64_t rawValue = 0;

  bool contains(std::uint64_t roles) const { return (rawValue & roles) == roles; }
  friend bool operator==(const SymbolRoles&, const SymbolRoles&) = default;
};

struct SymbolOccurrence {
  struct Symbol {
    /// The symbol's unique identifier in the index.
    std::string usr;
    std::string name;
    SymbolKind kind = SymbolKind::unknown;
    friend bool operator==(const Symbol&, const Symbol&) = default;
  };

  struct Location {
    std::string path;
    std::string moduleName;
    bool isSystem = false;
    std::int64_t line = 0;
    /// In UTF-8 bytes, as the index store counts.
    std::int64_t utf8Column = 0;
    friend bool operator==(const Location&, const Location&) = default;
  };

  struct Relation {
    SymbolRoles roles;
    Symbol symbol;
    friend bool operator==(const Relation&, const Relation&) = default;
  };

  Symbol symbol;
  Location location;
  SymbolRoles roles;
  std::vector<Relation> relations;

  friend bool operator==(const SymbolOccurrence&, const SymbolOccurrence&) = default;
};

}  // namespace tarvix
