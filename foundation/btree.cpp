#include "foundation/btree.h"

namespace {

// A tree of at most 2^31 - 1 nodes whose every side holds at least 2/7 of
// its node's weight has paths of at most 1 + log(2^30) / log(7/5) < 63 nodes.
constexpr int MAX_PATH = 64;

int32_t nodes_in(const btree* node) { return node ? node->weight : 0; }

// Balance weighs nodes + 1, so that an empty side counts; 64-bit, as seven
// times a weight does not fit 32 bits.
int64_t balance_weight(const btree* node) { return int64_t(nodes_in(node)) + 1; }

// A side below 2/7 of its node's balance weight (alpha = 2/7 lies in the range
// (2/11, 1 - 1/sqrt 2] where one single or double rotation per level restores
// the balance after any insertion or removal).
bool below_share(int64_t side, int64_t whole) { return 7 * side < 2 * whole; }

bool too_light(const btree* side, const btree* node) {
  return below_share(balance_weight(side), balance_weight(node));
}

// A single rotation suffices while the grandchild that would move across
// holds at most 1 / (2 - alpha) = 7/12 of its parent's balance weight.
bool inner_too_heavy(const btree* inner, const btree* child) {
  return 12 * balance_weight(inner) > 7 * balance_weight(child);
}

void recount(btree* node) { node->weight = 1 + nodes_in(node->left) + nodes_in(node->right); }

btree* rotate_right(btree* node) {
  btree* l = node->left;
  node->left = l->right;
  l->right = node;
  recount(node);
  recount(l);
  return l;
}

btree* rotate_left(btree* node) {
  btree* r = node->right;
  node->right = r->left;
  r->left = node;
  recount(node);
  recount(r);
  return r;
}

// The rotations for a left side that outweighs the right too much, and the
// mirror image.
btree* lift_left(btree* node) {
  if (inner_too_heavy(node->left->right, node->left)) node->left = rotate_left(node->left);
  return rotate_right(node);
}

btree* lift_right(btree* node) {
  if (inner_too_heavy(node->right->left, node->right)) node->right = rotate_right(node->right);
  return rotate_left(node);
}

// The links from the root down to a node, and on which side each went on.
// Rotations below a link never move the nodes that hold the links above it.
struct tree_path {
  btree** link[MAX_PATH];
  bool went_left[MAX_PATH];
  int depth = 0;

  void push(btree** at, bool left) {
    link[depth] = at;
    went_left[depth] = left;
    ++depth;
  }

  // Each node on the path gained (change 1) or lost (-1) one node on the
  // side the path went on; its weight follows and its balance is restored.
  // Only the side that lost share can have become too light: after a put
  // the other side, after a remove this one. Both are weighed from the
  // child on the path, so no node off the path is read unless it rotates.
  void rebalance_up(int32_t change) {
    while (depth > 0) {
      --depth;
      btree* node = *link[depth];
      node->weight += change;
      bool left = went_left[depth];
      int64_t whole = balance_weight(node);
      int64_t this_side = balance_weight(left ? node->left : node->right);
      if (!below_share(change > 0 ? whole - this_side : this_side, whole)) continue;
      bool heavier_left = left == (change > 0);
      *link[depth] = heavier_left ? lift_left(node) : lift_right(node);
    }
  }
};

}  // namespace

btree* btree_find(btree* root, const char* key) {
  while (root) {
    int c = root->compare_key(key);
    if (c == 0) return root;
    root = c < 0 ? root->left : root->right;
  }
  return nullptr;
}

btree* btree_balance_left(btree* node) { return too_light(node->right, node) ? lift_left(node) : node; }

btree* btree_balance_right(btree* node) { return too_light(node->left, node) ? lift_right(node) : node; }

btree_result btree_put(btree* root, btree* node) {
  tree_path path;
  btree** at = &root;
  // Nothing changes before the key is known to be absent.
  for (btree* n = root; n; n = *at) {
    int c = n->compare(node);
    if (c == 0) return {root, btree_status::key_present};
    path.push(at, c < 0);
    at = c < 0 ? &n->left : &n->right;
  }
  *at = node;
  path.rebalance_up(1);
  return {root, btree_status::done};
}

btree_result btree_remove(btree* root, btree* node) {
  tree_path path;
  btree** at = &root;
  for (btree* n = root; n != node; n = *at) {
    if (!n) return {root, btree_status::not_in_tree};
    int c = n->compare(node);
    // Keys are unique, so another node with this key means node is elsewhere.
    if (c == 0) return {root, btree_status::not_in_tree};
    path.push(at, c < 0);
    at = c < 0 ? &n->left : &n->right;
  }
  if (!node->left || !node->right) {
    *at = node->left ? node->left : node->right;
  } else {
    // The nearest neighbour in the lighter side (the left on a tie) takes the
    // node's place; the rebalancing then lifts the heavier side's root.
    bool from_left = node->left->weight <= node->right->weight;
    int place = path.depth;
    path.push(at, from_left);
    btree** neighbour_at = from_left ? &node->left : &node->right;
    for (;;) {
      btree* n = *neighbour_at;
      btree** inward = from_left ? &n->right : &n->left;
      if (!*inward) break;
      path.push(neighbour_at, !from_left);
      neighbour_at = inward;
    }
    btree* neighbour = *neighbour_at;
    *neighbour_at = from_left ? neighbour->left : neighbour->right;
    neighbour->left = node->left;
    neighbour->right = node->right;
    neighbour->weight = node->weight;
    *at = neighbour;
    // The link below the node's place was one of the node's own.
    if (path.depth > place + 1) path.link[place + 1] = from_left ? &neighbour->left : &neighbour->right;
  }
  path.rebalance_up(-1);
  node->left = node->right = nullptr;
  node->weight = 1;
  return {root, btree_status::done};
}
