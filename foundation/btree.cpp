#include "foundation/btree.h"

namespace {

int32_t weight_of(const btree* node) { return node ? node->weight : 0; }

// False, with nothing changed, when a node with node's key is in the tree:
// the weights grow only on the way back up from a successful put.
bool put_below(btree*& root, btree* node) {
  if (!root) {
    root = node;
    return true;
  }
  int c = root->compare(node);
  if (c == 0) return false;
  // Adding the node's whole weight lets removal hang a subtree in one call.
  // It is taken before the descent: a rotation below may lift a hung
  // subtree's root and change its weight on the way back up.
  int32_t added = node->weight;
  if (c < 0) {
    if (!put_below(root->left, node)) return false;
    root->weight += added;
    root = btree_balance_left(root);
    return true;
  }
  if (!put_below(root->right, node)) return false;
  root->weight += added;
  root = btree_balance_right(root);
  return true;
}

// False, with nothing changed, when node is not in the tree.
bool remove_below(btree*& root, btree* node) {
  if (!root) return false;
  if (root == node) {
    btree* joined = nullptr;
    // The lighter side keeps its root; the heavier one is hung in below it.
    // The two sides hold different keys, so hanging one in cannot fail.
    if (weight_of(node->left) > weight_of(node->right)) {
      joined = node->right;
      put_below(joined, node->left);
    } else if (node->right) {
      joined = node->left;
      put_below(joined, node->right);
    }
    node->left = node->right = nullptr;
    node->weight = 1;
    root = joined;
    return true;
  }
  // A different object with an equal key goes right and is not found.
  if (root->compare(node) < 0) {
    if (!remove_below(root->left, node)) return false;
    root->weight -= 1;
    if (root->right) root = btree_balance_right(root);
    return true;
  }
  if (!remove_below(root->right, node)) return false;
  root->weight -= 1;
  if (root->left) root = btree_balance_left(root);
  return true;
}

}  // namespace

btree* btree_find(btree* root, const char* key) {
  while (root) {
    int c = root->compare_key(key);
    if (c == 0) return root;
    root = c < 0 ? root->left : root->right;
  }
  return nullptr;
}

btree_result btree_put(btree* root, btree* node) {
  btree* changed = root;
  if (!put_below(changed, node)) return {root, btree_status::key_present};
  return {changed, btree_status::done};
}

btree_result btree_remove(btree* root, btree* node) {
  btree* changed = root;
  if (!remove_below(changed, node)) return {root, btree_status::not_in_tree};
  return {changed, btree_status::done};
}

// With consistent weights this rotates exactly when the outer grandchild on
// the left outweighs the whole right side; one single rotation, no repair below.
btree* btree_balance_left(btree* node) {
  btree* l = node->left;
  int32_t a = weight_of(l);
  int32_t b = weight_of(node->right);
  int32_t c = weight_of(l->right);
  int32_t d = weight_of(l->left);
  if (a - b <= 0 || a - b <= (c + b + 1) - d) return node;
  node->left = l->right;
  l->right = node;
  l->weight = node->weight;
  node->weight = c + b + 1;
  return l;
}

btree* btree_balance_right(btree* node) {
  btree* r = node->right;
  int32_t a = weight_of(r);
  int32_t b = weight_of(node->left);
  int32_t c = weight_of(r->left);
  int32_t d = weight_of(r->right);
  if (a - b <= 0 || a - b <= (c + b + 1) - d) return node;
  node->right = r->left;
  r->left = node;
  r->weight = node->weight;
  node->weight = c + b + 1;
  return r;
}
