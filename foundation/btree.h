// Intrusive weight-balanced ordered tree. Objects that are to be found by key
// derive from btree; links and weights live inside them, so nothing allocates.
// Used by the registry of test objects. A tree is a pointer to its root.
#pragma once
#include <cstdint>

class btree {
 public:
  int32_t weight = 1;      // nodes in this subtree, this one included
  btree* left = nullptr;   // nodes that sort before this one
  btree* right = nullptr;  // nodes that sort after this one

  // Order of other relative to this node: <0 before, 0 equal, >0 after.
  virtual int compare(const btree* other) const = 0;
  virtual int compare_key(const char* key) const = 0;
  // Does not unlink: a registered derived class removes itself.
  virtual ~btree() = default;
};

// What a change of the tree did. The tree reports; the caller decides what a
// refusal means (the registry raises an assertion).
enum class btree_status {
  done,         // the change is made; store the returned root
  key_present,  // btree_put: another node has the key; tree and node unchanged
  not_in_tree,  // btree_remove: the node is not in this tree; nothing changed
};

struct btree_result {
  btree* root;  // the root to store back; the old root when refused
  btree_status status;
};

// The node whose key equals key, or null.
btree* btree_find(btree* root, const char* key);
// Inserts node, which must be outside any tree (weight 1, no links, as a new
// or removed node is).
btree_result btree_put(btree* root, btree* node);
// Takes that very node out; a different node with an equal key is not in the
// tree. The node taken out is reset to weight 1, no links.
btree_result btree_remove(btree* root, btree* node);

// Every node keeps each side at least 2/7 of its weight counted as nodes + 1,
// so the height of a tree of n nodes is at most log(n + 1) / log(7/5), about
// 2.06 * log2(n + 1). Each restores that at node after its left (respectively
// right) side grew or the other side shrank by one node, with a single or a
// double rotation; each returns the subtree's new root.
btree* btree_balance_left(btree* node);
btree* btree_balance_right(btree* node);
