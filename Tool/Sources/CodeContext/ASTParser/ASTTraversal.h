// Ways through a syntax tree: the children of a node, a depth-first sequence driven by a tree cursor,
// and a visitor that walks a tree with per-node control over descending.
//
// None of them recurses: a tree nested a hundred thousand levels deep is walked with the cursor's own
// stack, never the thread's.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "ASTParser/ASTParser.h"

namespace tarvix {

/// A tree-sitter tree cursor. A cursor made on a node treats it as its root: it never moves above
/// that node or to its siblings. Not copyable, so that every holder sees one position.
class TreeCursor {
 public:
  explicit TreeCursor(TSNode node) : cursor_(ts_tree_cursor_new(node)) {}
  ~TreeCursor() { ts_tree_cursor_delete(&cursor_); }
  TreeCursor(const TreeCursor&) = delete;
  TreeCursor& operator=(const TreeCursor&) = delete;
  TreeCursor(TreeCursor&& other) noexcept : cursor_(other.cursor_) { other.cursor_ = {}; }
  TreeCursor& operator=(TreeCursor&&) = delete;

  std::optional<TSNode> currentNode() const {
    const TSNode node = ts_tree_cursor_current_node(&cursor_);
    if (ts_node_is_null(node)) return std::nullopt;
    return node;
  }
  /// The field under which the parent holds the current node; null when none (and at the root).
  /// The cursor's answer is the reliable one: the runtime's per-child lookup misnames some children.
  const char* currentFieldName() const { return ts_tree_cursor_current_field_name(&cursor_); }
  /// The same as the grammar's field id; 0 when none.
  TSFieldId currentFieldId() const { return ts_tree_cursor_current_field_id(&cursor_); }

  bool gotoFirstChild() { return ts_tree_cursor_goto_first_child(&cursor_); }
  bool gotoNextSibling() { return ts_tree_cursor_goto_next_sibling(&cursor_); }
  bool gotoParent() { return ts_tree_cursor_goto_parent(&cursor_); }

 private:
  mutable TSTreeCursor cursor_;
};

template <class C>
concept Cursor = requires(C& cursor) {
  {cursor.currentNode()};
  { cursor.gotoFirstChild() } -> std::same_as<bool>;
  { cursor.gotoNextSibling() } -> std::same_as<bool>;
  { cursor.gotoParent() } -> std::same_as<bool>;
};

template <Cursor C>
using CursorNode = typename std::remove_cvref_t<decltype(std::declval<C&>().currentNode())>::value_type;

/// Pre-order over the cursor's subtree, its starting node first. A node for which `skipChildren` is
/// true is yielded but its subtree is not entered. The iterator moves the cursor it was given.
template <Cursor C>
class CursorDeepFirstSearchIterator {
 public:
  using Node = CursorNode<C>;

  CursorDeepFirstSearchIterator(C& cursor, std::function<bool(const Node&)> skipChildren)
      : cursor_(&cursor), skipChildren_(std::move(skipChildren)) {}

  std::optional<Node> next() {
    if (isEnded_) return std::nullopt;
    const std::optional<Node> node = cursor_->currentNode();
    if (node && !skipChildren_(*node) && cursor_->gotoFirstChild()) return node;
    if (cursor_->gotoNextSibling()) return node;
    while (true) {
      if (!cursor_->gotoParent()) {
        isEnded_ = true;
        break;
      }
      if (cursor_->gotoNextSibling()) break;
    }
    return node;
  }

 private:
  C* cursor_;
  std::function<bool(const Node&)> skipChildren_;
  bool isEnded_ = false;
};

template <Cursor C>
class CursorDeepFirstSearchSequence {
 public:
  using Node = CursorNode<C>;

  CursorDeepFirstSearchSequence(C& cursor, std::function<bool(const Node&)> skipChildren)
      : cursor_(&cursor), skipChildren_(std::move(skipChildren)) {}

  CursorDeepFirstSearchIterator<C> makeIterator() const { return {*cursor_, skipChildren_}; }

  /// For range-for: an absent node ends the sequence.
  class RangeIterator {
   public:
    explicit RangeIterator(CursorDeepFirstSearchIterator<C> iterator)
        : iterator_(std::move(iterator)), current_(iterator_.next()) {}
    const Node& operator*() const { return *current_; }
    RangeIterator& operator++() {
      current_ = iterator_.next();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return !current_; }

   private:
    CursorDeepFirstSearchIterator<C> iterator_;
    std::optional<Node> current_;
  };

  RangeIterator begin() const { return RangeIterator(makeIterator()); }
  std::default_sentinel_t end() const { return {}; }

 private:
  C* cursor_;
  std::function<bool(const Node&)> skipChildren_;
};

inline CursorDeepFirstSearchSequence<TreeCursor> deepFirstSearch(
    TreeCursor& cursor, std::function<bool(const TSNode&)> skipChildren) {
  return {cursor, std::move(skipChildren)};
}

/// The children of a node in index order, anonymous ones included. Stepping goes through a cursor,
/// so walking all children of a node is linear in their number.
class ASTNodeChildrenSequence {
 public:
  explicit ASTNodeChildrenSequence(TSNode node) : node_(node) {}

  class ASTNodeChildrenIterator {
   public:
    explicit ASTNodeChildrenIterator(TSNode node) : node_(node), count_(ts_node_child_count(node)) {}

    std::optional<TSNode> next() {
      if (index_ >= count_) return std::nullopt;
      const bool moved =
          index_ == 0 ? (cursor_.emplace(node_), cursor_->gotoFirstChild()) : cursor_->gotoNextSibling();
      if (!moved) {  // the cursor disagrees with the child count: end rather than guess
        index_ = count_;
        return std::nullopt;
      }
      ++index_;
      return cursor_->currentNode();
    }
    /// The index the next child will have.
    std::uint32_t index() const { return index_; }
    /// The field under which the node holds the child last answered; null when none.
    const char* fieldName() const { return cursor_ ? cursor_->currentFieldName() : nullptr; }

   private:
    TSNode node_;
    std::uint32_t count_;
    std::uint32_t index_ = 0;
    std::optional<TreeCursor> cursor_;
  };

  ASTNodeChildrenIterator makeIterator() const { return ASTNodeChildrenIterator(node_); }

  class RangeIterator {
   public:
    explicit RangeIterator(TSNode node) : iterator_(node), current_(iterator_.next()) {}
    TSNode operator*() const { return *current_; }
    RangeIterator& operator++() {
      current_ = iterator_.next();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return !current_; }
    const char* fieldName() const { return iterator_.fieldName(); }

   private:
    ASTNodeChildrenIterator iterator_;
    std::optional<TSNode> current_;
  };

  RangeIterator begin() const { return RangeIterator(node_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  TSNode node_;
};

enum class ASTTreeVisitorContinueKind { visitChildren, skipChildren };

/// Walks a tree: `visit` before a node's children (its answer says whether they are walked),
/// `visitPost` after them, for exactly the nodes whose parent was entered. The defaults visit only
/// the starting node.
class ASTTreeVisitor {
 public:
  explicit ASTTreeVisitor(ASTTree tree) : tree_(std::move(tree)) {}
  virtual ~ASTTreeVisitor() = default;
  ASTTreeVisitor(const ASTTreeVisitor&) = delete;
  ASTTreeVisitor& operator=(const ASTTreeVisitor&) = delete;

  /// The whole tree; nothing happens without a tree.
  void walk();
  /// The subtree of one node of the tree.
  void walk(TSNode node);

  virtual ASTTreeVisitorContinueKind visit(TSNode node);
  virtual void visitPost(TSNode node);

  /// Walks the subtree below the cursor's current node and leaves the cursor back on it; false
  /// when the node has no children. It keeps its own stack: depth costs no thread stack.
  bool walkChildren(TreeCursor& cursor);

 protected:
  const ASTTree& tree() const { return tree_; }

 private:
  ASTTree tree_;
};

}  // namespace tarvix
