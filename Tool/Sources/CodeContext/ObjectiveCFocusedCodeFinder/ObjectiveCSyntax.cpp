// The mapping from the tree-sitter-objc grammar to the finder's node types and fields.
//
//   grammar                                   the finder's terms
//   ----------------------------------------  ----------------------------------------------------
//   preproc_include, directive "#import"      preproc_import (its "path" field as it is)
//   preproc_include, directive "#include"     preproc_include
//   module_import, "path" field(s)            module_import with "module": the whole dotted name
//   class_interface / class_implementation    category_interface / category_implementation when
//     with a "(" child                          they have a "(" child, else class_*
//   the first unlabelled identifier           the container's "name"
//   ":" and the "superclass" field            superclass_reference, from the colon to the name
//   parameterized_arguments after the name,   generics_type_reference over the name and the
//     before ":" or "("                         arguments, its "name" the class name
//   parameterized_arguments right after the   parameterized_class_type_arguments
//     superclass when more follow
//   any other parameterized_arguments,        protocol_qualifiers
//     protocol_reference_list
//   attribute_specifier in a container        class_interface_attribute_sepcifier
//   protocol_forward_declaration              protocol_declaration_list
//   class_declaration                         class_declaration_list
//   implementation_definition                 passed through: its members are the container's
//   method_definition: its selector parts     "selector": from the first to the last part
//     (identifier, method_parameter)
//   method_definition: compound_statement     "body"
//   NS_ENUM(Type, Name) / NS_OPTIONS(...)     enum_specifier named Name (its text is rewritten for
//     (a macro type the grammar cannot read)    the parser: see parseObjectiveC)
//   every other node and field                the same name
//
// Field names come from the tree cursor: the runtime's per-child field lookup misnames some children.
#include "ObjectiveCFocusedCodeFinder/ObjectiveCSyntax.h"

#include <array>
#include <cstring>
#include <string>

#include "ASTParser/ASTTraversal.h"

namespace tarvix {
namespace {

using T = ObjectiveCNodeType;

constexpr std::array<std::string_view, static_cast<std::size_t>(T::other) + 1> kRawNames = {
    "translation_unit",
    "preproc_include",
    "preproc_import",
    "module_import",
    "class_interface",
    "class_implementation",
    "category_interface",
    "category_implementation",
    "protocol_declaration",
    "protocol_declaration_list",
    "class_declaration_list",
    "property_declaration",
    "method_declaration",
    "method_definition",
    "function_definition",
    "identifier",
    "type_identifier",
    "compound_statement",
    "type_definition",
    "struct_specifier",
    "enum_specifier",
    "ns_enum_specifier",
    "field_declaration_list",
    "protocol_qualifiers",
    "superclass_reference",
    "parameterized_class_type_arguments",
    "generics_type_reference",
    "class_interface_attribute_sepcifier",
    "other",
};

/// How a grammar node type becomes one of ours.
enum class Refinement {
  none,
  /// preproc_include: "#import" makes it an import.
  importDirective,
  /// class_interface / class_implementation: a "(" child makes it a category.
  category,
  /// implementation_definition: not seen, its children are.
  transparent,
};

struct NodeTypeRow {
  std::string_view grammarType;
  T type;
  Refinement refinement = Refinement::none;
};

constexpr NodeTypeRow kNodeTypes[] = {
    {"translation_unit", T::translationUnit},
    {"preproc_include", T::preprocInclude, Refinement::importDirective},
    {"module_import", T::moduleImport},
    {"class_interface", T::classInterface, Refinement::category},
    {"class_implementation", T::classImplementation, Refinement::category},
    {"protocol_declaration", T::protocolDeclaration},
    {"protocol_forward_declaration", T::protocolDeclarationList},
    {"class_declaration", T::classDeclarationList},
    {"property_declaration", T::propertyDeclaration},
    {"method_declaration", T::methodDeclaration},
    {"method_definition", T::methodDefinition},
    {"function_definition", T::functionDefinition},
    {"identifier", T::identifier},
    {"type_identifier", T::typeIdentifier},
    {"compound_statement", T::compoundStatement},
    {"type_definition", T::typeDefinition},
    {"struct_specifier", T::structSpecifier},
    {"enum_specifier", T::enumSpecifier},
    {"field_declaration_list", T::fieldDeclarationList},
    {"protocol_reference_list", T::protocolQualifiers},
    {"implementation_definition", T::other, Refinement::transparent},
};

/// The grammar's symbols and fields, looked up once.
struct Grammar {
  std::vector<const NodeTypeRow*> rowsBySymbol;
  TSFieldId category = 0;
  TSFieldId directive = 0;
  TSFieldId superclass = 0;
  TSFieldId path = 0;
  TSFieldId name = 0;
  TSFieldId body = 0;
  TSFieldId type = 0;
  TSFieldId declarator = 0;

  Grammar() {
    const TSLanguage* language = objectiveCGrammar();
    const std::uint32_t count = ts_language_symbol_count(language);
    rowsBySymbol.assign(count, nullptr);
    for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
      const auto tsSymbol = static_cast<TSSymbol>(symbol);
      if (ts_language_symbol_type(language, tsSymbol) != TSSymbolTypeRegular) continue;
      const std::string_view symbolName = ts_language_symbol_name(language, tsSymbol);
      for (const NodeTypeRow& row : kNodeTypes) {
        if (row.grammarType == symbolName) rowsBySymbol[symbol] = &row;
      }
    }
    const auto field = [language](std::string_view fieldName) {
      return ts_language_field_id_for_name(language, fieldName.data(),
                                           static_cast<std::uint32_t>(fieldName.size()));
    };
    category = field("category");
    directive = field("directive");
    superclass = field("superclass");
    path = field("path");
    name = field("name");
    body = field("body");
    type = field("type");
    declarator = field("declarator");
  }

  const NodeTypeRow* row(TSNode node) const {
    const TSSymbol symbol = ts_node_symbol(node);
    return symbol < rowsBySymbol.size() ? rowsBySymbol[symbol] : nullptr;
  }

  TSFieldId fieldId(ObjectiveCField field) const {
    switch (field) {
      case ObjectiveCField::name:
        return name;
      case ObjectiveCField::category:
        return category;
      case ObjectiveCField::body:
        return body;
      case ObjectiveCField::path:
        return path;
      case ObjectiveCField::declarator:
        return declarator;
      case ObjectiveCField::type:
        return type;
      case ObjectiveCField::selector:
      case ObjectiveCField::module:
        return 0;
    }
    return 0;
  }
};

const Grammar& grammar() {
  static const Grammar instance;
  return instance;
}

struct GrammarChild {
  TSNode node;
  TSFieldId field;
};

std::vector<GrammarChild> childrenOf(TSNode node) {
  std::vector<GrammarChild> children;
  TreeCursor cursor(node);
  if (!cursor.gotoFirstChild()) return children;
  do {
    if (const auto child = cursor.currentNode()) children.push_back({*child, cursor.currentFieldId()});
  } while (cursor.gotoNextSibling());
  return children;
}

bool hasType(TSNode node, const char* type) {
  const char* nodeType = ts_node_type(node);
  return nodeType && std::strcmp(nodeType, type) == 0;
}

ObjectiveCChild childOf(TSNode node, T type) {
  return {type, nsRange(node), {ts_node_start_point(node), ts_node_end_point(node)}, node, std::nullopt};
}

/// A child over the grammar's nodes `first` through `last`.
ObjectiveCChild stretch(TSNode first, TSNode last, T type) {
  if (ts_node_eq(first, last)) return childOf(first, type);
  const NSRange start = nsRange(first);
  const NSRange end = nsRange(last);
  const std::size_t endOffset = std::max(start.location, end.end());
  return {type,
          {start.location, endOffset - start.location},
          {ts_node_start_point(first), ts_node_end_point(last)},
          std::nullopt,
          std::nullopt};
}

/// The first unlabelled identifier: a container's name.
std::optional<std::size_t> nameIndex(const std::vector<GrammarChild>& children) {
  for (std::size_t index = 0; index < children.size(); ++index) {
    if (children[index].field == 0 && hasType(children[index].node, "identifier")) return index;
  }
  return std::nullopt;
}

/// A child over the grammar's children from the first to the last one that `belongs`.
template <class Belongs>
std::optional<ObjectiveCChild> stretchOver(const std::vector<GrammarChild>& children, Belongs belongs) {
  std::optional<TSNode> first;
  std::optional<TSNode> last;
  for (const GrammarChild& child : children) {
    if (!belongs(child)) continue;
    if (!first) first = child.node;
    last = child.node;
  }
  if (!first) return std::nullopt;
  return stretch(*first, *last, T::other);
}

bool isIdentifierCharacter(char character) {
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
         (character >= '0' && character <= '9') || character == '_';
}

bool isBlank(char character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\r' ||
         character == '\v' || character == '\f';
}

std::size_t skipBlanks(const std::string& text, std::size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

std::size_t skipIdentifier(const std::string& text, std::size_t at) {
  while (at < text.size() && isIdentifierCharacter(text[at])) ++at;
  return at;
}

/// Spaces over [from, to), line breaks kept so that every row stays.
void blank(std::string& text, std::size_t from, std::size_t to) {
  for (std::size_t index = from; index < to; ++index) {
    if (text[index] != '\n' && text[index] != '\r') text[index] = ' ';
  }
}

/// At `at`, a macro named `macro` with the arguments (Type, Name), where Type is one or more words:
/// the range of Name and the end of the closing parenthesis.
std::optional<std::pair<std::pair<std::size_t, std::size_t>, std::size_t>> enumMacroAt(
    const std::string& text, std::size_t at, std::string_view macro) {
  if (text.compare(at, macro.size(), macro) != 0) return std::nullopt;
  if (at > 0 && isIdentifierCharacter(text[at - 1])) return std::nullopt;
  std::size_t cursor = skipBlanks(text, at + macro.size());
  if (cursor >= text.size() || text[cursor] != '(') return std::nullopt;
  cursor = skipBlanks(text, cursor + 1);
  bool typeSeen = false;
  while (cursor < text.size() && isIdentifierCharacter(text[cursor])) {
    cursor = skipBlanks(text, skipIdentifier(text, cursor));
    typeSeen = true;
  }
  if (!typeSeen || cursor >= text.size() || text[cursor] != ',') return std::nullopt;
  const std::size_t nameStart = skipBlanks(text, cursor + 1);
  const std::size_t nameEnd = skipIdentifier(text, nameStart);
  if (nameEnd == nameStart || (text[nameStart] >= '0' && text[nameStart] <= '9')) return std::nullopt;
  cursor = skipBlanks(text, nameEnd);
  if (cursor >= text.size() || text[cursor] != ')') return std::nullopt;
  return std::make_pair(std::make_pair(nameStart, nameEnd), cursor + 1);
}

}  // namespace

ASTTree parseObjectiveC(const std::string& content) {
  static constexpr std::string_view kEnumMacros[] = {"NS_ENUM", "NS_OPTIONS"};
  std::string readable = content;
  bool rewritten = false;
  for (std::size_t at = readable.find("NS_"); at != std::string::npos; at = readable.find("NS_", at + 1)) {
    for (const std::string_view macro : kEnumMacros) {
      const auto found = enumMacroAt(readable, at, macro);
      if (!found) continue;
      const auto [name, end] = *found;
      blank(readable, at, name.first);
      readable.replace(at, 4, "enum");
      blank(readable, name.second, end);
      rewritten = true;
      break;
    }
  }
  ASTParser parser(ParsableLanguage::objectiveC);
  ASTTree tree = parser.parse(readable);
  if (!rewritten) return tree;
  return ASTTree(tree.tree(), std::make_shared<const std::u16string>(utf16Text(content)));
}

std::string_view rawName(ObjectiveCNodeType type) {
  return kRawNames[static_cast<std::size_t>(type)];
}

bool isContainer(ObjectiveCNodeType type) {
  return type == T::classInterface || type == T::classImplementation || type == T::categoryInterface ||
         type == T::categoryImplementation || type == T::protocolDeclaration;
}

bool isLeafScope(ObjectiveCNodeType type) {
  return type == T::methodDefinition || type == T::functionDefinition || type == T::typeDefinition ||
         type == T::structSpecifier || type == T::enumSpecifier || type == T::nsEnumSpecifier;
}

ObjectiveCNodeType objectiveCNodeType(TSNode node) {
  const NodeTypeRow* row = grammar().row(node);
  if (!row) return T::other;
  switch (row->refinement) {
    case Refinement::none:
      return row->type;
    case Refinement::transparent:
      return T::other;
    case Refinement::importDirective: {
      for (const GrammarChild& child : childrenOf(node)) {
        if (child.field == grammar().directive)
          return hasType(child.node, "#import") ? T::preprocImport : T::preprocInclude;
      }
      return T::preprocInclude;
    }
    case Refinement::category: {
      for (const GrammarChild& child : childrenOf(node)) {
        if (hasType(child.node, "(")) {
          return row->type == T::classInterface ? T::categoryInterface : T::categoryImplementation;
        }
      }
      return row->type;
    }
  }
  return T::other;
}

bool isTransparentWrapper(TSNode node) {
  const NodeTypeRow* row = grammar().row(node);
  return row && row->refinement == Refinement::transparent;
}

std::optional<ObjectiveCChild> objectiveCField(TSNode node, ObjectiveCField field) {
  const T type = objectiveCNodeType(node);
  const std::vector<GrammarChild> children = childrenOf(node);
  if (field == ObjectiveCField::name && isContainer(type)) {
    const auto index = nameIndex(children);
    if (!index) return std::nullopt;
    return childOf(children[*index].node, T::identifier);
  }
  if (field == ObjectiveCField::module && type == T::moduleImport) {
    return stretchOver(children, [](const GrammarChild& child) {
      return child.field != 0 && child.field == grammar().path;
    });
  }
  if (field == ObjectiveCField::selector && type == T::methodDefinition) {
    return stretchOver(children, [](const GrammarChild& child) {
      return child.field == 0 &&
             (hasType(child.node, "identifier") || hasType(child.node, "method_parameter"));
    });
  }
  if (field == ObjectiveCField::body && type == T::methodDefinition) {
    for (const GrammarChild& child : children) {
      if (hasType(child.node, "compound_statement")) return childOf(child.node, T::compoundStatement);
    }
    return std::nullopt;
  }
  const TSFieldId id = grammar().fieldId(field);
  if (id == 0) return std::nullopt;
  for (const GrammarChild& child : children) {
    if (child.field == id) return childOf(child.node, objectiveCNodeType(child.node));
  }
  return std::nullopt;
}

std::vector<ObjectiveCChild> objectiveCContainerChildren(TSNode container) {
  const std::vector<GrammarChild> children = childrenOf(container);
  const auto name = nameIndex(children);
  std::optional<std::size_t> superclass;
  std::optional<std::size_t> firstColonOrParen;
  for (std::size_t index = 0; index < children.size(); ++index) {
    if (children[index].field != 0 && children[index].field == grammar().superclass && !superclass)
      superclass = index;
    const bool colonOrParen = hasType(children[index].node, ":") || hasType(children[index].node, "(");
    if (colonOrParen && !firstColonOrParen) firstColonOrParen = index;
  }
  const auto isArguments = [&](std::size_t index) {
    return index < children.size() && hasType(children[index].node, "parameterized_arguments");
  };

  // The colon that introduces the superclass (the last one before it; comments may sit between).
  std::optional<std::size_t> superclassColon;
  for (std::size_t index = 0; superclass && index < *superclass; ++index) {
    if (hasType(children[index].node, ":")) superclassColon = index;
  }

  std::vector<ObjectiveCChild> result;
  for (std::size_t index = 0; index < children.size(); ++index) {
    const TSNode node = children[index].node;
    if (superclassColon && index == *superclassColon) {
      result.push_back(stretch(node, children[*superclass].node, T::superclassReference));
      index = *superclass;
      continue;
    }
    if (isArguments(index)) {
      if (name && index > *name && firstColonOrParen && index < *firstColonOrParen) {
        ObjectiveCChild generics = stretch(children[*name].node, node, T::genericsTypeReference);
        generics.nameNode = children[*name].node;
        result.push_back(generics);
      } else if (superclass && index == *superclass + 1 && isArguments(index + 1)) {
        result.push_back(childOf(node, T::parameterizedClassTypeArguments));
      } else {
        result.push_back(childOf(node, T::protocolQualifiers));
      }
      continue;
    }
    if (hasType(node, "attribute_specifier")) {
      result.push_back(childOf(node, T::classInterfaceAttributeSpecifier));
      continue;
    }
    result.push_back(childOf(node, objectiveCNodeType(node)));
  }
  return result;
}

}  // namespace tarvix
