// The syntax tree of Swift text: tree-sitter with the Swift grammar, read through the node kinds and
// children that the Swift finder, the project index analyzer and the indexer use.
//
// The tree is the ASTParser layer's `ASTTree`, so every position handed out is in UTF-16 code units
// (lines zero-based, characters in UTF-16 units within the line), as everywhere else in the code
// context finder. Parsing never fails on syntax: tree-sitter keeps going past errors. Everything runs
// synchronously on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ASTParser/ASTParser.h"

namespace tarvix {

/// The Swift grammar compiled into the build.
const TSLanguage* swiftGrammar();

/// Parses the whole text. Without a tree only for text beyond tree-sitter's 32-bit offsets.
ASTTree parseSwift(std::string_view text);

/// The node kinds this layer names; every other kind is `other`.
enum class SwiftNodeKind {
  other,
  sourceFile,
  // Declarations. `classDeclaration` carries struct, class, enum, actor and extension: its keyword
  // tells them apart (see `swiftDeclarationKeyword`).
  classDeclaration,
  protocolDeclaration,
  macroDeclaration,
  functionDeclaration,
  protocolFunctionDeclaration,
  propertyDeclaration,
  protocolPropertyDeclaration,
  subscriptDeclaration,
  initDeclaration,
  deinitDeclaration,
  typealiasDeclaration,
  importDeclaration,
  // Accessors.
  computedGetter,
  computedSetter,
  computedModify,
  willsetClause,
  didsetClause,
  // Member blocks.
  classBody,
  enumClassBody,
  protocolBody,
  // Expressions and statements.
  lambdaLiteral,
  callExpression,
  switchEntry,
  // Parts.
  modifiers,
  attribute,
  inheritanceSpecifier,
  typeConstraints,
  typeParameters,
  typeAnnotation,
  pattern,
  valueBindingPattern,
  userType,
  typeIdentifier,
  identifier,
  simpleIdentifier,
  functionBody,
  statements,
  parameter,
  computedProperty,
  getterSpecifier,
  setterSpecifier,
  modifySpecifier,
  comment,
  multilineComment,
};

SwiftNodeKind swiftNodeKind(TSNode node);

/// The child held under the grammar's field; none when there is none.
std::optional<TSNode> swiftField(TSNode node, const char* field);
/// Every child held under the field, in order.
std::vector<TSNode> swiftFields(TSNode node, const char* field);
/// The direct children in order, anonymous tokens included.
std::vector<TSNode> swiftChildren(TSNode node);
/// The first direct child of the kind.
std::optional<TSNode> swiftChild(TSNode node, SwiftNodeKind kind);

/// The keyword of a type declaration: "struct", "class", "enum", "actor", "extension", "protocol";
/// empty for any other node.
std::string swiftDeclarationKeyword(TSNode node);

/// The name of a struct, class, enum, actor or protocol declaration as written (generic parameters
/// excluded); for an extension, the extended type. None when the declaration has no name.
std::optional<TSNode> swiftDeclarationName(TSNode node);

}  // namespace tarvix
