/*
 * Exercises an intrusive weight-balanced tree through its put, remove and find calls. The tests
 * own the nodes, mostly in vectors of unique_ptr, while the tree only links them, so a node has to
 * outlive its time in the tree. A put or remove returns a status and a new root, and the caller
 * must carry that root into the next call, since rotations can change it. Small trees are compared
 * as text by shape; large ones are walked to recount weights, check the order and measure balance
 * and height.
 */
#include "foundation/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Ordered by name like the registry's objects: the sign of the byte-wise
// comparison of the other's name with this one.
struct named : btree {
  std::string name;
  explicit named(std::string n) : name(std::move(n)) {}
  // The downcast holds only because the trees in these tests consist of named nodes. Both
  // comparisons go through compare_key, so searching by node and searching by key cannot disagree
  // on the order.
  int compare(const btree* other) const override { return compare_key(static_cast<const named*>(other)->name.c_str()); }
  int compare_key(const char* key) const override {
    // strcmp promises only a sign, not a size, so the result is folded to -1, 0 or 1. The key
    // comes first: searching "c" at node "b" gives 1, which means the key belongs to the right.
    int c = strcmp(key, name.c_str());
    return (c > 0) - (c < 0);
  }
};

const std::string& name_of(const btree* node) { return static_cast<const named*>(node)->name; }

// "b3(a1,c1)": name, weight, then the left and right subtrees ("-" for none).
std::string shape(const btree* node) {
  if (!node) return "-";
  std::string s = name_of(node) + std::to_string(node->weight);
  if (node->left || node->right) s += "(" + shape(node->left) + "," + shape(node->right) + ")";
  return s;
}

// The root after putting or removing a node the tree must accept.
btree* put(btree* root, btree* node) {
  // EXPECT does not stop the test, so after a refused put the run goes on with whatever root came
  // back. Tests that want a refusal call btree_put directly.
  btree_result r = btree_put(root, node);
  EXPECT_EQ(r.status, btree_status::done) << name_of(node);
  return r.root;
}

btree* remove(btree* root, btree* node) {
  btree_result r = btree_remove(root, node);
  EXPECT_EQ(r.status, btree_status::done) << name_of(node);
  return r.root;
}

btree* put_all(btree* root, std::vector<std::unique_ptr<named>>& nodes) {
  for (auto& n : nodes) root = put(root, n.get());
  return root;
}

// Makes one node for each character, in the order of the string. That order is both the order of
// insertion and the index tests use later: in "dbfac", nodes[0] is d.
std::vector<std::unique_ptr<named>> make_nodes(const std::string& keys) {
  std::vector<std::unique_ptr<named>> nodes;
  for (char k : keys) nodes.push_back(std::make_unique<named>(std::string(1, k)));
  return nodes;
}

// Returns the subtree's node count, checking each weight against it.
int32_t checked_weight(const btree* node) {
  if (!node) return 0;
  // The weight is recounted from the links instead of trusting the children's fields, so one wrong
  // field is reported at its own node and does not spoil the count further up.
  int32_t w = 1 + checked_weight(node->left) + checked_weight(node->right);
  EXPECT_EQ(node->weight, w) << "at " << name_of(node);
  return w;
}

void in_order(const btree* node, std::vector<std::string>& out) {
  if (!node) return;
  in_order(node->left, out);
  out.push_back(name_of(node));
  in_order(node->right, out);
}

TEST(Btree, InsertionOrdersGiveBalancedShapes) {
  struct row {
    const char* keys;
    const char* shape;
  };
  const row rows[] = {
      {"abc", "b3(a1,c1)"},        // a rotated left once c hangs below b
      {"cba", "b3(a1,c1)"},        // the mirror image
      {"acb", "b3(a1,c1)"},        // zig-zag: a double rotation lifts b
      {"a", "a1"},
      {"abcdefg", "d7(b3(a1,c1),f3(e1,g1))"},
  };
  for (const row& r : rows) {
    auto nodes = make_nodes(r.keys);
    btree* root = put_all(nullptr, nodes);
    EXPECT_EQ(shape(root), r.shape) << r.keys;
  }
}

TEST(Btree, RemovingTheRootJoinsItsSubtreesWithTheLeftOnTopOnATie) {
  auto nodes = make_nodes("abc");
  btree* root = put_all(nullptr, nodes);
  ASSERT_EQ(name_of(root), "b");
  root = remove(root, nodes[1].get());
  EXPECT_EQ(shape(root), "a2(-,c1)");
  // The node is put again below, so it has to come out like a fresh one, with weight 1 and no
  // children. Stale links would carry parts of the old tree along with it.
  EXPECT_EQ(nodes[1]->weight, 1);
  EXPECT_EQ(nodes[1]->left, nullptr);
  EXPECT_EQ(nodes[1]->right, nullptr);
  // A removed node can enter the tree again.
  root = put(root, nodes[1].get());
  EXPECT_EQ(checked_weight(root), 3);
  EXPECT_EQ(btree_find(root, "b"), nodes[1].get());
}

TEST(Btree, RemovingTheHeavierLeftSideHangsItBelowTheRight) {
  auto nodes = make_nodes("dbfac");
  btree* root = put_all(nullptr, nodes);
  ASSERT_EQ(shape(root), "d5(b3(a1,c1),f1)");
  // nodes[0] is d, the root. Its left side weighs 3 and its right side 1, so b is expected on top.
  // How c and f hang below b is left open: just the root, the weights and the order are checked.
  root = remove(root, nodes[0].get());
  EXPECT_EQ(name_of(root), "b");
  EXPECT_EQ(checked_weight(root), 4);
  std::vector<std::string> order;
  in_order(root, order);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "f"}));
}

// f's neighbour g leaves the lighter side and takes f's place with f's
// subtrees; the links to g are rewritten, not copied from f.
TEST(Btree, TheNeighbourFromTheLighterSideTakesThePlaceOfARemovedNode) {
  auto nodes = make_nodes("fbhadeg");
  btree* root = put_all(nullptr, nodes);
  ASSERT_EQ(shape(root), "f7(b4(a1,d2(-,e1)),h2(g1,-))");
  root = remove(root, nodes[0].get());
  EXPECT_EQ(shape(root), "g6(b4(a1,d2(-,e1)),h1)");
  EXPECT_EQ(checked_weight(root), 6);
}

TEST(Btree, RemovingTheLastNodeEmptiesTheTree) {
  named a("a");
  btree* root = put(nullptr, &a);
  EXPECT_EQ(remove(root, &a), nullptr);
}

TEST(Btree, FindAnswersByKey) {
  EXPECT_EQ(btree_find(nullptr, "a"), nullptr);
  auto nodes = make_nodes("mdtaz");
  btree* root = put_all(nullptr, nodes);
  for (auto& n : nodes) EXPECT_EQ(btree_find(root, n->name.c_str()), n.get()) << n->name;
  EXPECT_EQ(btree_find(root, "b"), nullptr);
  EXPECT_EQ(btree_find(root, ""), nullptr);
}

// The registry turns this report into the assertion "btree-get".
TEST(Btree, RemovingAnotherObjectWithAnEqualKeyReportsItNotInTheTree) {
  auto nodes = make_nodes("abc");
  btree* root = put_all(nullptr, nodes);
  named impostor("b");
  // The impostor compares equal to the tree's own b, so only the identity of the object tells them
  // apart. The tree must come back with the same root and shape.
  btree_result r = btree_remove(root, &impostor);
  EXPECT_EQ(r.status, btree_status::not_in_tree);
  EXPECT_EQ(r.root, root);
  EXPECT_EQ(shape(root), "b3(a1,c1)");
  r = btree_remove(nullptr, nodes[0].get());
  EXPECT_EQ(r.status, btree_status::not_in_tree);
  EXPECT_EQ(r.root, nullptr);
  named absent("d");
  EXPECT_EQ(btree_remove(root, &absent).status, btree_status::not_in_tree);
  EXPECT_EQ(shape(root), "b3(a1,c1)");
}

// The registry turns this report into the assertion "btree-put".
TEST(Btree, PuttingAKeyAlreadyPresentReportsItAndChangesNothing) {
  auto nodes = make_nodes("abcdefg");
  btree* root = put_all(nullptr, nodes);
  for (const char* key : {"a", "d", "g"}) {
    // The twin lives for one pass of the loop. Were it linked in despite the refusal, the tree
    // would point at a destroyed object from the next pass on.
    named twin(key);
    btree_result r = btree_put(root, &twin);
    EXPECT_EQ(r.status, btree_status::key_present) << key;
    EXPECT_EQ(r.root, root) << key;
    EXPECT_EQ(shape(root), "d7(b3(a1,c1),f3(e1,g1))") << key;
    EXPECT_EQ(twin.weight, 1) << key;
    EXPECT_EQ(twin.left, nullptr) << key;
    EXPECT_EQ(twin.right, nullptr) << key;
  }
}

int height(const btree* node) { return node ? 1 + std::max(height(node->left), height(node->right)) : 0; }

// Every side holds at least 2/7 of its node's weight, counted as nodes + 1.
void expect_balanced(const btree* node) {
  if (!node) return;
  // Counting nodes + 1 gives an empty side a share of 1. Two nodes pass: whole is 3, the empty
  // side gives 7 * 1 >= 2 * 3. A chain of three fails at its top: whole is 4 and 7 < 8.
  // Multiplying out avoids fractions.
  int64_t whole = node->weight + 1;
  for (const btree* side : {node->left, node->right}) {
    int64_t part = (side ? side->weight : 0) + 1;
    EXPECT_GE(7 * part, 2 * whole) << "at " << name_of(node);
  }
  expect_balanced(node->left);
  expect_balanced(node->right);
}

// The height that balance allows for n nodes: log(n + 1) / log(7/5).
double height_limit(size_t n) { return std::log(double(n) + 1) / std::log(7.0 / 5.0); }

// Gives a permutation of 0 to n - 1, the order in which nodes are put or removed. "ascending"
// matches no branch and keeps the iota order. The shuffle has a fixed seed, so "random" is the
// same order on each call.
std::vector<size_t> arrival(const std::string& order, size_t n) {
  std::vector<size_t> index(n);
  std::iota(index.begin(), index.end(), 0);
  if (order == "descending") {
    std::reverse(index.begin(), index.end());
  } else if (order == "zig-zag") {  // 0, n-1, 1, n-2, ...
    for (size_t i = 0; i < n; ++i) index[i] = i % 2 == 0 ? i / 2 : n - 1 - i / 2;
  } else if (order == "inward") {  // n/2, n/2-1, n/2+1, ...: ever wider around the middle
    // For n = 4 this gives 2, 1, 3, 0, and the zig-zag above gives 0, 3, 1, 2.
    for (size_t i = 0; i < n; ++i) index[i] = i % 2 == 0 ? n / 2 + i / 2 : n / 2 - 1 - i / 2;
  } else if (order == "random") {
    std::shuffle(index.begin(), index.end(), std::mt19937(7));
  }
  return index;
}

TEST(Btree, HeightStaysLogarithmicForEveryOrderOfPutsAndRemoves) {
  const size_t n = 4000;
  std::vector<std::unique_ptr<named>> nodes;
  for (size_t i = 0; i < n; ++i) {
    char name[16];
    // Padding with zeros makes the byte-wise order of the names follow the index: c00009 comes
    // before c00010, whereas c9 would come after c10.
    snprintf(name, sizeof name, "c%05zu", i);
    nodes.push_back(std::make_unique<named>(name));
  }
  for (const char* order : {"ascending", "descending", "zig-zag", "inward", "random"}) {
    btree* root = nullptr;
    for (size_t i : arrival(order, n)) root = put(root, nodes[i].get());
    // A child holds at most 5/7 of its parent's nodes + 1, which bounds the depth. For 4000 nodes,
    // log(4001) / log(1.4) is about 24.7, so 24 levels are allowed.
    EXPECT_LE(height(root), height_limit(n)) << order << " puts";
    expect_balanced(root);
    // Removing in each order too, a third of the tree each, down to a tenth.
    size_t left = n;
    // The second number is how many nodes remain when that order stops: 2666, then 1333, then 400
    // of the 4000.
    const std::pair<const char*, size_t> removals[] = {{"ascending", 2 * n / 3}, {"zig-zag", n / 3}, {"random", n / 10}};
    for (const auto& [removal, keep] : removals) {
      for (size_t i : arrival(removal, n)) {
        if (left <= keep) break;
        // Each removal order runs over the full index range, so it meets nodes that an earlier
        // order took out already. These are skipped, because remove expects success.
        if (btree_find(root, nodes[i]->name.c_str()) != nodes[i].get()) continue;
        root = remove(root, nodes[i].get());
        --left;
        if (left % 500 != 0) continue;
        ASSERT_EQ(checked_weight(root), int32_t(left));
        if (height(root) > height_limit(left)) {
          ADD_FAILURE() << order << " puts, " << removal << " removes: height " << height(root) << " at " << left;
          break;
        }
      }
      expect_balanced(root);
    }
    // The same nodes serve the next arrival order, so the remaining ones are taken out first. An
    // empty root at the end also shows that no node was lost.
    for (auto& node : nodes)
      if (btree_find(root, node->name.c_str()) == node.get()) root = remove(root, node.get());
    EXPECT_EQ(root, nullptr) << order;
  }
}

TEST(Btree, RandomPutsAndRemovesKeepWeightsOrderBalanceAndMembership) {
  std::mt19937 random(20240611);
  std::vector<std::unique_ptr<named>> pool;
  for (int i = 0; i < 300; ++i) pool.push_back(std::make_unique<named>("obj" + std::to_string(random() % 100000)));
  std::sort(pool.begin(), pool.end(), [](const auto& x, const auto& y) { return x->name < y->name; });
  // A repeated name would make a put fail as already present while member[] says the node is out.
  // unique drops only neighbours, hence the sort before it, which also lets the pool serve as the
  // expected in-order sequence.
  pool.erase(std::unique(pool.begin(), pool.end(), [](const auto& x, const auto& y) { return x->name == y->name; }),
             pool.end());
  std::vector<bool> member(pool.size(), false);
  btree* root = nullptr;
  for (int step = 0; step < 4000; ++step) {
    size_t k = random() % pool.size();
    // Each step flips one node's membership, so put is called only for absent nodes and remove
    // only for present ones. The full comparison runs on every fiftieth step.
    if (member[k]) {
      root = remove(root, pool[k].get());
    } else {
      root = put(root, pool[k].get());
    }
    member[k] = !member[k];
    if (step % 50 != 0) continue;
    std::vector<std::string> order;
    in_order(root, order);
    std::vector<std::string> expected;
    for (size_t i = 0; i < pool.size(); ++i)
      if (member[i]) expected.push_back(pool[i]->name);
    ASSERT_EQ(order, expected) << "step " << step;
    ASSERT_EQ(checked_weight(root), static_cast<int32_t>(expected.size()));
    expect_balanced(root);
    for (size_t i = 0; i < pool.size(); ++i)
      ASSERT_EQ(btree_find(root, pool[i]->name.c_str()), member[i] ? pool[i].get() : nullptr) << pool[i]->name;
  }
}

}  // namespace
