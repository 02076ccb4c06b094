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

// The node whose key equals key, or null.
btree* btree_find(btree* root, const char* key);
// Inserts node (with whatever hangs below it); returns the new root.
// A key already present raises the assertion "btree-put".
btree* btree_put(btree* root, btree* node);
// Takes that very node out; returns the new root. A node that is not in the
// tree raises the assertion "btree-get". The node is reset to weight 1, no links.
btree* btree_remove(btree* root, btree* node);
// Single rotations used by put and remove; each returns the subtree's new root.
btree* btree_balance_left(btree* node);
btree* btree_balance_right(btree* node);
