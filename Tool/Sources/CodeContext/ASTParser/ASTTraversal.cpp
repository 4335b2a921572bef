// The visitor's walks; see ASTTraversal.h.
#include "ASTParser/ASTTraversal.h"

namespace tarvix {

// Walks a syntax tree with one cursor, calling visit on the way down and visitPost on the way up.
// The walk overloads handle the starting node themselves and hand what lies below it to
// walkChildren. That loop needs only a depth counter to know when it is back.
void ASTTreeVisitor::walk() {
  const auto root = tree_.rootNode();
  if (!root) return;
  walk(*root);
}

void ASTTreeVisitor::walk(TSNode node) {
  if (ts_node_is_null(node)) return;
  TreeCursor cursor(node);
  const auto current = cursor.currentNode();
  if (!current) return;
  if (visit(*current) == ASTTreeVisitorContinueKind::visitChildren) walkChildren(cursor);
  visitPost(*current);
}

ASTTreeVisitorContinueKind ASTTreeVisitor::visit(TSNode) {
  return ASTTreeVisitorContinueKind::skipChildren;
}

void ASTTreeVisitor::visitPost(TSNode) {}

bool ASTTreeVisitor::walkChildren(TreeCursor& cursor) {
  if (!cursor.gotoFirstChild()) return false;
  // Levels entered below the starting node; the cursor's own stack holds the way back up.
  std::size_t depth = 1;
  while (true) {
    const auto node = cursor.currentNode();
    if (node && visit(*node) == ASTTreeVisitorContinueKind::visitChildren && cursor.gotoFirstChild()) {
      ++depth;
      continue;
    }
    if (node) visitPost(*node);
    while (!cursor.gotoNextSibling()) {
      cursor.gotoParent();
      // The cursor is back on the starting node, whose visitPost walk calls itself; calling it
      // here would run it twice.
      if (--depth == 0) return true;
      if (const auto parent = cursor.currentNode()) visitPost(*parent);
    }
  }
}

}  // namespace tarvix
