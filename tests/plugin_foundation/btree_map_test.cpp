// BTreeMap against std::map: random and ordered workloads at several node
// orders, with the tree's shape checked after each batch, every node
// accounted for by a strict allocator, and inserts that run out of memory at
// every point of a split.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/plugin_foundation/btree_map.h"
#include "tests/plugin_foundation/tracking_allocator.h"

namespace pf = plugin_foundation;
namespace bm = plugin_foundation::btree_map;

namespace {

using pf_test::TrackingAllocator;

// Ordered by operator< alone, as the map promises to need nothing more.
struct Id {
	uint32_t v;
};
bool operator<(Id a, Id b) { return a.v < b.v; }

typedef std::map<uint32_t, uint64_t> Reference;

template <uint32_t N> struct Order { static constexpr uint32_t value = N; };

struct OrderName {
	template <typename T> static std::string GetName(int) { return "Order" + std::to_string(T::value); }
};

// Walks the tree and reports the first broken rule: key counts per node,
// strictly ascending keys within the bounds the parents set, every leaf at
// one depth. Counts the nodes and entries it saw.
template <typename Node, uint32_t ORDER> struct ShapeCheck {
	const uint32_t max_keys = ORDER - 1;
	const uint32_t min_keys = (ORDER + 1) / 2 - 1; // ceil(ORDER / 2) children
	uint32_t nodes = 0;
	uint32_t entries = 0;
	int leaf_depth = -1;
	std::string error;

	void walk(const Node *n, int depth, const Id *lo, const Id *hi) {
		if (!error.empty())
			return;
		++nodes;
		entries += n->count;
		uint32_t least = depth == 0 ? 1 : min_keys;
		if (n->count < least || n->count > max_keys) {
			error = "node at depth " + std::to_string(depth) + " holds " + std::to_string(n->count) + " keys";
			return;
		}
		for (uint32_t i = 0; i < n->count; ++i) {
			const Id *prev = i ? &n->keys[i - 1] : lo;
			if ((prev && !(*prev < n->keys[i])) || (hi && !(n->keys[i] < *hi))) {
				error = "key " + std::to_string(n->keys[i].v) + " out of order";
				return;
			}
		}
		if (!n->children) {
			if (leaf_depth < 0)
				leaf_depth = depth;
			else if (leaf_depth != depth)
				error = "leaves at depths " + std::to_string(leaf_depth) + " and " + std::to_string(depth);
			return;
		}
		for (uint32_t i = 0; i <= n->count; ++i) {
			if (!n->children[i]) {
				error = "missing child";
				return;
			}
			walk(n->children[i], depth + 1, i ? &n->keys[i - 1] : lo, i < n->count ? &n->keys[i] : hi);
		}
	}
};

template <uint32_t ORDER> using Map = pf::BTreeMap<Id, uint64_t, ORDER>;

// The map holds exactly ref, in order, in a well-formed tree that owns every
// live block of a.
template <uint32_t ORDER>
::testing::AssertionResult matches(const Map<ORDER> &m, const Reference &ref, const TrackingAllocator &a) {
	ShapeCheck<typename Map<ORDER>::Node, ORDER> shape;
	if (m.root)
		shape.walk(m.root, 0, nullptr, nullptr);
	if (!shape.error.empty())
		return ::testing::AssertionFailure() << shape.error;
	if (shape.entries != bm::size(m) || bm::size(m) != ref.size())
		return ::testing::AssertionFailure()
		       << "size " << bm::size(m) << ", tree holds " << shape.entries << ", expected " << ref.size();
	if (shape.nodes != a.live.size())
		return ::testing::AssertionFailure() << shape.nodes << " nodes but " << a.live.size() << " live blocks";
	std::vector<std::pair<uint32_t, uint64_t>> seen;
	bm::for_each(m, [&](const Id &k, const uint64_t &v) { seen.emplace_back(k.v, v); });
	if (seen != std::vector<std::pair<uint32_t, uint64_t>>(ref.begin(), ref.end()))
		return ::testing::AssertionFailure() << "in-order walk differs from the reference";
	for (auto &e : ref) {
		const uint64_t *v = bm::find(m, Id{e.first});
		if (!v || *v != e.second)
			return ::testing::AssertionFailure() << "find(" << e.first << ") misses";
	}
	return ::testing::AssertionSuccess();
}

template <typename T> class BTreeMapOrders : public ::testing::Test {};
typedef ::testing::Types<Order<3>, Order<4>, Order<5>, Order<20>> Orders;
TYPED_TEST_SUITE(BTreeMapOrders, Orders, OrderName);

TYPED_TEST(BTreeMapOrders, RandomOperationsMatchStdMap) {
	constexpr uint32_t ORDER = TypeParam::value;
	TrackingAllocator a;
	Map<ORDER> m(a);
	Reference ref;
	std::mt19937 rng(20261226u + ORDER);

	struct Phase {
		const char *name;
		int ops;
		uint32_t key_space;
		int insert, insert_or_find, erase, find; // weights
	} phases[] = {
	    {"grow", 20000, 8000, 50, 20, 10, 20},
	    {"churn", 20000, 8000, 25, 25, 25, 25},
	    {"drain", 20000, 8000, 5, 5, 60, 30},
	};
	for (const Phase &p : phases) {
		for (int op = 0; op < p.ops; ++op) {
			uint32_t key = uint32_t(rng() % p.key_space);
			int pick = int(rng() % uint32_t(p.insert + p.insert_or_find + p.erase + p.find));
			uint64_t value = (uint64_t(rng()) << 32) | rng();
			if ((pick -= p.insert) < 0) {
				// Now and then the value is one stored a few keys above, likely
				// in the very node the insert shifts.
				const uint64_t *inside = nullptr;
				if (rng() % 4 == 0) {
					auto above = ref.upper_bound(key);
					for (uint32_t skip = rng() % 3; skip > 0 && above != ref.end(); --skip)
						++above;
					if (above != ref.end())
						inside = bm::find(m, Id{above->first});
				}
				const uint64_t &given = inside ? *inside : value;
				uint64_t expected = given;
				ASSERT_TRUE(bm::insert(m, Id{key}, given));
				ref[key] = expected;
			} else if ((pick -= p.insert_or_find) < 0) {
				uint64_t *v = bm::insert_or_find(m, Id{key}, value);
				ASSERT_NE(v, nullptr);
				uint64_t &r = ref.emplace(key, value).first->second;
				ASSERT_EQ(*v, r) << "insert_or_find(" << key << ") in " << p.name;
				if (rng() % 2) {
					*v = r = value + 1; // the pointer must be where the value is stored
				}
			} else if ((pick -= p.erase) < 0) {
				ASSERT_EQ(bm::erase(m, Id{key}), ref.erase(key) == 1) << "erase(" << key << ") in " << p.name;
			} else {
				const uint64_t *v = bm::find(m, Id{key});
				auto it = ref.find(key);
				ASSERT_EQ(v != nullptr, it != ref.end()) << "find(" << key << ") in " << p.name;
				if (v) {
					ASSERT_EQ(*v, it->second);
				}
			}
			if (op % 100 == 99) {
				ASSERT_TRUE(matches<ORDER>(m, ref, a)) << p.name << " op " << op;
			}
		}
	}

	std::vector<uint32_t> rest;
	for (auto &e : ref)
		rest.push_back(e.first);
	std::shuffle(rest.begin(), rest.end(), rng);
	for (size_t i = 0; i < rest.size(); ++i) {
		ASSERT_TRUE(bm::erase(m, Id{rest[i]}));
		ref.erase(rest[i]);
		if (i % 50 == 0) {
			ASSERT_TRUE(matches<ORDER>(m, ref, a)) << "emptying, " << ref.size() << " left";
		}
	}
	EXPECT_EQ(m.root, nullptr);
	EXPECT_TRUE(a.live.empty()) << "an empty map keeps no node";
	EXPECT_FALSE(bm::erase(m, Id{1}));
}

// Ascending ids are how the backend fills its tables; they leave lopsided
// trees, and erasing from either end works only the outermost siblings.
TYPED_TEST(BTreeMapOrders, OrderedFillAndDrain) {
	constexpr uint32_t ORDER = TypeParam::value;
	constexpr uint32_t n = 3000;
	enum Sequence { ASCENDING, DESCENDING, OUTSIDE_IN, SHUFFLED };
	struct Case {
		const char *name;
		Sequence fill, drain;
	} cases[] = {
	    {"ascending, drain ascending", ASCENDING, ASCENDING},
	    {"ascending, drain descending", ASCENDING, DESCENDING},
	    {"descending, drain ascending", DESCENDING, ASCENDING},
	    {"outside in, drain outside in", OUTSIDE_IN, OUTSIDE_IN},
	    {"shuffled, drain descending", SHUFFLED, DESCENDING},
	};
	auto sequence = [](Sequence s) {
		std::vector<uint32_t> keys;
		for (uint32_t i = 0; i < n; ++i) {
			switch (s) {
			case ASCENDING:
				keys.push_back(i);
				break;
			case DESCENDING:
				keys.push_back(n - 1 - i);
				break;
			case OUTSIDE_IN:
				keys.push_back(i % 2 ? n - 1 - i / 2 : i / 2);
				break;
			case SHUFFLED:
				keys.push_back(i);
				break;
			}
		}
		if (s == SHUFFLED)
			std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
		return keys;
	};
	for (const Case &c : cases) {
		TrackingAllocator a;
		Map<ORDER> m(a);
		Reference ref;
		std::vector<uint32_t> fill = sequence(c.fill), drain = sequence(c.drain);
		for (uint32_t i = 0; i < n; ++i) {
			ASSERT_TRUE(bm::insert(m, Id{fill[i]}, uint64_t(fill[i]) * 3));
			ref[fill[i]] = uint64_t(fill[i]) * 3;
			if (i % 97 == 0 || i == n - 1) {
				ASSERT_TRUE(matches<ORDER>(m, ref, a)) << c.name << ", filled " << i + 1;
			}
		}
		for (uint32_t i = 0; i < n; ++i) {
			ASSERT_TRUE(bm::erase(m, Id{drain[i]})) << c.name << ", key " << drain[i];
			ref.erase(drain[i]);
			if (i % 97 == 0) {
				ASSERT_TRUE(matches<ORDER>(m, ref, a)) << c.name << ", drained " << i + 1;
			}
		}
		EXPECT_TRUE(a.live.empty()) << c.name;
	}
}

// Each insert is first tried with no allocation allowed, then one, two, ...
// until it succeeds, so a refusal hits every node a cascade of splits takes.
// A refused insert must leave contents, shape and blocks exactly as they were.
TYPED_TEST(BTreeMapOrders, OutOfMemoryLeavesMapUnchanged) {
	constexpr uint32_t ORDER = TypeParam::value;
	TrackingAllocator a;
	Map<ORDER> m(a);
	Reference ref;

	a.budget = 0;
	EXPECT_FALSE(bm::insert(m, Id{0}, 1));
	EXPECT_EQ(bm::insert_or_find(m, Id{0}, uint64_t(1)), nullptr);
	EXPECT_EQ(m.root, nullptr);
	EXPECT_EQ(bm::size(m), 0u);

	std::vector<uint32_t> keys;
	for (uint32_t i = 0; i < 4000; ++i)
		keys.push_back(i);
	std::shuffle(keys.begin(), keys.end(), std::mt19937(11 + ORDER));
	int most_nodes_one_insert_took = 0;
	for (size_t i = 0; i < keys.size(); ++i) {
		const uint32_t key = keys[i];
		const bool through_insert_or_find = i % 2;
		for (int budget = 0;; ++budget) {
			ASSERT_LT(budget, 64) << "insert of " << key << " never succeeds";
			a.budget = budget;
			const int before = a.allocations;
			bool ok;
			if (through_insert_or_find) {
				uint64_t *v = bm::insert_or_find(m, Id{key}, uint64_t(key) + 5);
				ok = v != nullptr;
				if (ok) {
					EXPECT_EQ(*v, uint64_t(key) + 5);
				}
			} else {
				ok = bm::insert(m, Id{key}, uint64_t(key) + 5);
			}
			if (ok) {
				ref[key] = uint64_t(key) + 5;
				most_nodes_one_insert_took = std::max(most_nodes_one_insert_took, a.allocations - before);
				break;
			}
			ASSERT_EQ(bm::find(m, Id{key}), nullptr) << "refused key " << key << " is visible";
			ASSERT_TRUE(matches<ORDER>(m, ref, a)) << "after insert of " << key << " refused at budget " << budget;
		}
		if (i % 64 == 0) {
			// Neither assigning an existing key nor erasing needs memory.
			a.budget = 0;
			const uint32_t old = keys[i / 2];
			ASSERT_TRUE(bm::insert(m, Id{old}, uint64_t(old) * 7));
			ref[old] = uint64_t(old) * 7;
			uint64_t *v = bm::insert_or_find(m, Id{old}, uint64_t(0));
			ASSERT_NE(v, nullptr);
			EXPECT_EQ(*v, uint64_t(old) * 7) << "insert_or_find keeps the existing value";
			if (i % 128 == 0) {
				ASSERT_TRUE(bm::erase(m, Id{old}));
				ref.erase(old);
			}
			ASSERT_TRUE(matches<ORDER>(m, ref, a));
		}
	}
	ASSERT_TRUE(matches<ORDER>(m, ref, a));
	// A leaf split, a branch split and a new root at least: the refusals above
	// then struck in the middle of a cascade, not only before it.
	EXPECT_GE(most_nodes_one_insert_took, 3);
	EXPECT_GT(a.refused, 0);
}

TEST(BTreeMap, ClearAndDestructorGiveEveryNodeBack) {
	TrackingAllocator a;
	{
		pf::BTreeMap<uint32_t, uint32_t, 4> m(a);
		for (uint32_t round = 0; round < 2; ++round) {
			for (uint32_t k = 0; k < 1000; ++k)
				ASSERT_TRUE(bm::insert(m, k * 7 % 1000, k));
			ASSERT_GT(a.live.size(), 100u);
			bm::clear(m);
			EXPECT_EQ(bm::size(m), 0u);
			EXPECT_TRUE(a.live.empty()) << "round " << round;
			EXPECT_EQ(bm::find(m, 7u), nullptr);
			int visited = 0;
			bm::for_each(m, [&](const uint32_t &, uint32_t &) { ++visited; });
			EXPECT_EQ(visited, 0);
		}
		for (uint32_t k = 0; k < 500; ++k)
			ASSERT_TRUE(bm::insert(m, k, k));
	}
	EXPECT_TRUE(a.live.empty()) << "the destructor frees a filled map";
}

// The backend's commit table: an id not present reads as waiting and is
// recorded so; a later outcome written through the pointer sticks.
TEST(BTreeMap, InsertOrFindAddsFallbackOnlyWhenAbsent) {
	enum CommitState { COMMIT_WAITING = 0, COMMIT_SUCCESS = 1, COMMIT_ERROR = 2 };
	TrackingAllocator a;
	pf::BTreeMap<uint32_t, CommitState, 20> commits(a);
	for (uint32_t id = 1; id <= 100; ++id)
		EXPECT_EQ(*bm::insert_or_find(commits, id, COMMIT_WAITING), COMMIT_WAITING);
	for (uint32_t id = 1; id <= 100; id += 3)
		*bm::insert_or_find(commits, id, COMMIT_WAITING) = id % 2 ? COMMIT_SUCCESS : COMMIT_ERROR;
	for (uint32_t id = 1; id <= 100; ++id) {
		CommitState expected = (id - 1) % 3 ? COMMIT_WAITING : id % 2 ? COMMIT_SUCCESS : COMMIT_ERROR;
		EXPECT_EQ(*bm::insert_or_find(commits, id, COMMIT_WAITING), expected) << "id " << id;
	}
	EXPECT_EQ(bm::size(commits), 100u);
	EXPECT_EQ(*bm::insert_or_find(commits, 0u), COMMIT_WAITING) << "the default fallback is the zero value";
}

} // namespace
