// The Objective-C finder's view of the grammar: the node types and fields its rules speak of, read
// off the tree-sitter-objc tree through one mapping table (ObjectiveCSyntax.cpp).
//
// The rules name node types and fields of their own (a category is a "category_interface", an
// #import a "preproc_import", a method's name its "selector", a class's name its "name" field, its
// superclass a "superclass_reference" starting at the colon, its protocols "protocol_qualifiers").
// The grammar compiled into the build shapes some of these differently; the table turns each of its
// shapes into the rules' terms, so the rules are written once in those terms and nothing else in the
// finder looks at the grammar's names.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ASTParser/ASTParser.h"

namespace tarvix {

enum class ObjectiveCNodeType {
  translationUnit,
  preprocInclude,
  preprocImport,
  moduleImport,
  classInterface,
  classImplementation,
  categoryInterface,
  categoryImplementation,
  protocolDeclaration,
  protocolDeclarationList,
  classDeclarationList,
  propertyDeclaration,
  methodDeclaration,
  methodDefinition,
  functionDefinition,
  identifier,
  typeIdentifier,
  compoundStatement,
  typeDefinition,
  structSpecifier,
  enumSpecifier,
  nsEnumSpecifier,
  fieldDeclarationList,
  protocolQualifiers,
  superclassReference,
  parameterizedClassTypeArguments,
  genericsTypeReference,
  classInterfaceAttributeSpecifier,
  other,
};

/// The rules' name of a type, such as "category_interface".
std::string_view rawName(ObjectiveCNodeType type);

bool isContainer(ObjectiveCNodeType type);
bool isLeafScope(ObjectiveCNodeType type);

/// The fields the rules read.
enum class ObjectiveCField { name, category, selector, body, path, module, declarator, type };

/// A stretch of the text that plays one child in the rules: a node of the grammar, or a stretch over
/// several of its nodes (a selector, a dotted module name, a superclass with its colon).
struct ObjectiveCChild {
  ObjectiveCNodeType type = ObjectiveCNodeType::other;
  NSRange range;
  TreeSitterPointRange points{};
  /// The grammar's node when the child is exactly one node.
  std::optional<TSNode> node;
  /// Its "name" child, for a generics type reference.
  std::optional<TSNode> nameNode;
};

/// The document parsed as the rules read it. The grammar knows no `NS_ENUM(Type, Name) { ... }` and
/// `NS_OPTIONS(Type, Name) { ... }`: it reads the macro as a type named NS_ENUM and breaks the body up.
/// The rules see that form as an enum named `Name`, so the parser is given the text with each such
/// macro written as "enum" and the name at its own place (the rest blanked, line breaks kept); every
/// offset stays where it was, and the tree's text is the document's own.
ASTTree parseObjectiveC(const std::string& content);

/// The rules' type of a grammar node.
ObjectiveCNodeType objectiveCNodeType(TSNode node);

/// A node the rules do not see: the walk passes through it to its children as if they were its
/// parent's (the grammar wraps each member of an @implementation in one).
bool isTransparentWrapper(TSNode node);

/// The child that plays `field` in the node; none when it has none.
std::optional<ObjectiveCChild> objectiveCField(TSNode node, ObjectiveCField field);

/// The children of a container in order, as the rules see them.
std::vector<ObjectiveCChild> objectiveCContainerChildren(TSNode container);

}  // namespace tarvix
