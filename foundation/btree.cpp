#include "foundation/btree.h"

#include "host/trace.h"

namespace {

int32_t weight_of(const btree* node) { return node ? node->weight : 0; }

}  // namespace

btree* btree_find(btree* root, const char* key) {
  while (root) {
    int c = root->compare_key(key);
    if (c == 0) return root;
    root = c < 0 ? root->left : root->right;
  }
  return nullptr;
}

btree* btree_put(btree* root, btree* node) {
  if (!root) return node;
  int c = root->compare(node);
  if (c == 0) ASSERT("btree-put");
  // Adding the node's whole weight lets removal hang a subtree in one call.
  // It is taken before the descent: a rotation below may lift a hung
  // subtree's root and change its weight on the way back up.
  int32_t added = node->weight;
  if (c < 0) {
    root->left = btree_put(root->left, node);
    root->weight += added;
    return btree_balance_left(root);
  }
  root->right = btree_put(root->right, node);
  root->weight += added;
  return btree_balance_right(root);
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

btree* btree_remove(btree* root, btree* node) {
  if (!root) ASSERT("btree-get");
  if (root == node) {
    btree* joined;
    // The lighter side keeps its root; the heavier one is hung in below it.
    if (weight_of(node->left) > weight_of(node->right)) {
      joined = btree_put(node->right, node->left);
    } else if (node->right) {
      joined = btree_put(node->left, node->right);
    } else {
      joined = nullptr;
    }
    node->left = node->right = nullptr;
    node->weight = 1;
    return joined;
  }
  // A different object with an equal key goes right and ends in "btree-get".
  if (root->compare(node) < 0) {
    root->left = btree_remove(root->left, node);
    root->weight -= 1;
    return root->right ? btree_balance_right(root) : root;
  }
  root->right = btree_remove(root->right, node);
  root->weight -= 1;
  return root->left ? btree_balance_left(root) : root;
}
