// The Swift grammar's node kinds and children; see SwiftSyntax.h.
#include "SwiftSyntax/SwiftSyntax.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "ASTParser/ASTTraversal.h"

// Defined by the generated grammar's C code; C linkage keeps its name unmangled so that it links.
extern "C" const TSLanguage* tree_sitter_swift(void);

namespace tarvix {
namespace {

using K = SwiftNodeKind;

// Pairs each grammar node name with its kind. The spelling must match the grammar exactly: a name
// the grammar doesn't have raises no error, its kind is just never produced. Order is irrelevant,
// since the lookup goes through the whole table.
constexpr std::pair<const char*, SwiftNodeKind> kKindNames[] = {
    {"source_file", K::sourceFile},
    {"class_declaration", K::classDeclaration},
    {"protocol_declaration", K::protocolDeclaration},
    {"macro_declaration", K::macroDeclaration},
    {"function_declaration", K::functionDeclaration},
    {"protocol_function_declaration", K::protocolFunctionDeclaration},
    {"property_declaration", K::propertyDeclaration},
    {"protocol_property_declaration", K::protocolPropertyDeclaration},
    {"subscript_declaration", K::subscriptDeclaration},
    {"init_declaration", K::initDeclaration},
    {"deinit_declaration", K::deinitDeclaration},
    {"typealias_declaration", K::typealiasDeclaration},
    {"import_declaration", K::importDeclaration},
    {"computed_getter", K::computedGetter},
    {"computed_setter", K::computedSetter},
    {"computed_modify", K::computedModify},
    {"willset_clause", K::willsetClause},
    {"didset_clause", K::didsetClause},
    {"class_body", K::classBody},
    {"enum_class_body", K::enumClassBody},
    {"protocol_body", K::protocolBody},
    {"lambda_literal", K::lambdaLiteral},
    {"call_expression", K::callExpression},
    {"switch_entry", K::switchEntry},
    {"modifiers", K::modifiers},
    {"attribute", K::attribute},
    {"inheritance_specifier", K::inheritanceSpecifier},
    {"type_constraints", K::typeConstraints},
    {"type_parameters", K::typeParameters},
    {"type_annotation", K::typeAnnotation},
    {"pattern", K::pattern},
    {"value_binding_pattern", K::valueBindingPattern},
    {"user_type", K::userType},
    {"type_identifier", K::typeIdentifier},
    {"identifier", K::identifier},
    {"simple_identifier", K::simpleIdentifier},
    {"function_body", K::functionBody},
    {"statements", K::statements},
    {"parameter", K::parameter},
    {"computed_property", K::computedProperty},
    {"getter_specifier", K::getterSpecifier},
    {"setter_specifier", K::setterSpecifier},
    {"modify_specifier", K::modifySpecifier},
    {"comment", K::comment},
    {"multiline_comment", K::multilineComment},
};

/// The kind of every named symbol of the grammar, indexed by symbol id; built once.
const std::vector<SwiftNodeKind>& kindsBySymbol() {
  // A function-local static is initialized once even when several threads arrive together, and
  // later calls only read it. That spares string comparisons for each node visited.
  static const std::vector<SwiftNodeKind> kinds = [] {
    const TSLanguage* language = swiftGrammar();
    std::vector<SwiftNodeKind> table(ts_language_symbol_count(language), K::other);
    for (TSSymbol symbol = 0; symbol < table.size(); ++symbol) {
      // Skips anonymous tokens and the grammar's internal symbols, so a keyword spelled like a
      // listed name can't take its kind. Several ids may share one name; each gets the kind, as
      // the outer loop goes through all ids.
      if (ts_language_symbol_type(language, symbol) != TSSymbolTypeRegular) continue;
      const char* name = ts_language_symbol_name(language, symbol);
      for (const auto& [kindName, kind] : kKindNames) {
        if (std::strcmp(name, kindName) == 0) table[symbol] = kind;
      }
    }
    return table;
  }();
  return kinds;
}

}  // namespace

const TSLanguage* swiftGrammar() {
  return tree_sitter_swift();
}

ASTTree parseSwift(std::string_view text) {
  // The parser lives for this call only; just the tree is handed back.
  ASTParser parser(ParsableLanguage::swift, swiftGrammar());
  return parser.parse(text);
}

// Looks the node's symbol id up in the table from `kindsBySymbol`, without comparing names.
SwiftNodeKind swiftNodeKind(TSNode node) {
  if (!ts_node_is_named(node)) return K::other;
  const TSSymbol symbol = ts_node_symbol(node);
  const auto& kinds = kindsBySymbol();
  // The bound check matters for syntax errors: tree-sitter gives ERROR nodes the id 65535, far
  // past the table's end, and they come out as `other`.
  return symbol < kinds.size() ? kinds[symbol] : K::other;
}

std::vector<TSNode> swiftFields(TSNode node, const char* field) {
  std::vector<TSNode> found;
  ASTNodeChildrenSequence children(node);
  // The iterator is spelled out because the field name belongs to the child's place under its
  // parent; a range-for would hand over only the node.
  for (auto it = children.begin(); it != children.end(); ++it) {
    const char* name = it.fieldName();
    // Children outside any field have a null name, which `strcmp` must not receive.
    if (name && std::strcmp(name, field) == 0) found.push_back(*it);
  }
  return found;
}

std::optional<TSNode> swiftField(TSNode node, const char* field) {
  ASTNodeChildrenSequence children(node);
  for (auto it = children.begin(); it != children.end(); ++it) {
    const char* name = it.fieldName();
    // Stops at the first match; use `swiftFields` where a field can repeat.
    if (name && std::strcmp(name, field) == 0) return *it;
  }
  return std::nullopt;
}

std::vector<TSNode> swiftChildren(TSNode node) {
  std::vector<TSNode> children;
  for (const TSNode child : ASTNodeChildrenSequence(node)) children.push_back(child);
  return children;
}

// Looks one level down only. Asking for `other` would match the first token or unlisted node, such
// as a bracket.
std::optional<TSNode> swiftChild(TSNode node, SwiftNodeKind kind) {
  for (const TSNode child : ASTNodeChildrenSequence(node)) {
    if (swiftNodeKind(child) == kind) return child;
  }
  return std::nullopt;
}

std::string swiftDeclarationKeyword(TSNode node) {
  const SwiftNodeKind kind = swiftNodeKind(node);
  if (kind != K::classDeclaration && kind != K::protocolDeclaration) return "";
  const auto keyword = swiftField(node, "declaration_kind");
  if (!keyword) return "";
  // The keyword is an anonymous token, whose type is its own spelling, such as "struct", so the
  // document's text isn't needed.
  return ts_node_type(*keyword);
}

std::optional<TSNode> swiftDeclarationName(TSNode node) {
  const SwiftNodeKind kind = swiftNodeKind(node);
  // Turns away other declarations, such as functions, even when they have a name field.
  if (kind != K::classDeclaration && kind != K::protocolDeclaration) return std::nullopt;
  return swiftField(node, "name");
}

}  // namespace tarvix
