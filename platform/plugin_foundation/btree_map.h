// BTreeMap: an ordered map of plain keys to plain values over an explicit
// allocator, kept as a B-tree of the given order (at most ORDER children and
// ORDER - 1 keys per node). The plug-ins keep id tables in it, such as the
// backend's record of commit outcomes.
//
// Open data: root, size, allocator. A node is one allocation; leaves carry no
// child array. Insertion takes every node it may need before it changes
// anything, so running out of memory leaves the map as it was. Erasure never
// allocates. Pointers into the map stay valid until the next insert or erase.
#pragma once

#include <stdint.h>

#include <new>
#include <type_traits>

#include "platform/plugin_foundation/allocator.h"

namespace plugin_foundation {

template <typename K, typename V, uint32_t ORDER> struct BTreeMap {
	static_assert(ORDER >= 3, "a B-tree node needs room for at least three children");
	static_assert(ORDER <= 1024, "nodes are split through arrays on the stack");
	static_assert(std::is_trivially_copyable<K>::value && std::is_trivially_copyable<V>::value,
	              "BTreeMap holds plain keys and values only");
	static_assert(std::is_default_constructible<K>::value && std::is_default_constructible<V>::value,
	              "nodes are built with their slots uninitialised");

	enum : uint32_t {
		MAX_KEYS = ORDER - 1,
		// Every node but the root keeps at least this many keys.
		MIN_KEYS = (ORDER + 1) / 2 - 1,
		// With at least two children per branch and size below 2^32 the tree
		// is at most 32 levels high; the spare leaves room for a new root.
		MAX_HEIGHT = 34,
	};

	// children is null in a leaf; in a branch it points behind the node, into
	// the same allocation, at count + 1 children.
	struct Node {
		Node **children;
		uint32_t count;
		K keys[MAX_KEYS];
		V values[MAX_KEYS];
	};

	explicit BTreeMap(Allocator &a) : root(nullptr), size(0), allocator(&a) {}
	~BTreeMap();
	BTreeMap(const BTreeMap &) = delete;
	BTreeMap &operator=(const BTreeMap &) = delete;

	Node *root;
	uint32_t size;
	Allocator *allocator;
};

namespace btree_map {

// Keys and values convert to the map's types rather than take part in
// deduction, so insert(map, id, 0) works for any integer id and value type.
template <typename T> struct Same { typedef T type; };
template <typename T> using Exact = typename Same<T>::type;

/// Sets key to value, adding it when absent. False, with the map unchanged,
/// when the allocator has no memory (assigning an existing key never fails).
template <typename K, typename V, uint32_t O>
bool insert(BTreeMap<K, V, O> &m, const Exact<K> &key, const Exact<V> &value);

/// The value stored under key, or null. The map keeps ownership.
template <typename K, typename V, uint32_t O> V *find(BTreeMap<K, V, O> &m, const Exact<K> &key);
template <typename K, typename V, uint32_t O> const V *find(const BTreeMap<K, V, O> &m, const Exact<K> &key);

/// The value under key, first inserting fallback when key is absent. Null,
/// with the map unchanged, when that insert runs out of memory.
template <typename K, typename V, uint32_t O>
V *insert_or_find(BTreeMap<K, V, O> &m, const Exact<K> &key, const Exact<V> &fallback = V());

/// Removes key; true when it was there. Frees emptied nodes, never allocates.
template <typename K, typename V, uint32_t O> bool erase(BTreeMap<K, V, O> &m, const Exact<K> &key);

/// The number of keys.
template <typename K, typename V, uint32_t O> uint32_t size(const BTreeMap<K, V, O> &m) { return m.size; }

/// Removes every key and gives every node back to the allocator.
template <typename K, typename V, uint32_t O> void clear(BTreeMap<K, V, O> &m);

/// Calls fn(const K &, V &) for each entry in ascending key order. fn may
/// change the value but must not insert or erase.
template <typename K, typename V, uint32_t O, typename F> void for_each(BTreeMap<K, V, O> &m, F &&fn);
template <typename K, typename V, uint32_t O, typename F> void for_each(const BTreeMap<K, V, O> &m, F &&fn);

// ---------------------------------------------------------------------------
// Implementation

namespace detail {

// Where a descent went: the node and the key index found, or the child taken.
template <typename Node> struct Step {
	Node *node;
	uint32_t index;
};

// The first index whose key is not less than key.
template <typename Node, typename K> uint32_t lower_bound(const Node *n, const K &key) {
	uint32_t lo = 0, hi = n->count;
	while (lo < hi) {
		uint32_t mid = (lo + hi) / 2;
		if (n->keys[mid] < key)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

template <typename K, typename V, uint32_t O>
typename BTreeMap<K, V, O>::Node *make_node(BTreeMap<K, V, O> &m, bool branch) {
	typedef typename BTreeMap<K, V, O>::Node Node;
	size_t bytes = sizeof(Node) + (branch ? sizeof(Node *) * O : 0);
	void *block = m.allocator->allocate(bytes, alignof(Node) > 4 ? alignof(Node) : 4);
	if (!block)
		return nullptr;
	Node *n = new (block) Node;
	n->count = 0;
	n->children = nullptr;
	if (branch) {
		// sizeof(Node) is a multiple of alignof(Node), which covers a pointer.
		Node **children = reinterpret_cast<Node **>(static_cast<char *>(block) + sizeof(Node));
		for (uint32_t i = 0; i < O; ++i)
			new (children + i) Node *(nullptr);
		n->children = children;
	}
	return n;
}

template <typename K, typename V, uint32_t O>
void free_subtree(BTreeMap<K, V, O> &m, typename BTreeMap<K, V, O>::Node *n) {
	if (n->children)
		for (uint32_t i = 0; i <= n->count; ++i)
			free_subtree(m, n->children[i]);
	m.allocator->deallocate(n);
}

// Adds key/value, with right as the child behind it in a branch, at index of
// n, which must have room.
template <typename Node, typename K, typename V>
void insert_into(Node *n, uint32_t index, const K &key, const V &value, Node *right) {
	for (uint32_t i = n->count; i > index; --i) {
		n->keys[i] = n->keys[i - 1];
		n->values[i] = n->values[i - 1];
	}
	n->keys[index] = key;
	n->values[index] = value;
	if (n->children) {
		for (uint32_t i = n->count + 1; i > index + 1; --i)
			n->children[i] = n->children[i - 1];
		n->children[index + 1] = right;
	}
	++n->count;
}

// Adds key/value/right at index of the full node n and moves the upper half
// into the empty node sibling. The middle entry is left in key/value/right
// for the parent. Returns where the added entry ended up (null when it is the
// middle one).
template <typename Node, typename K, typename V, uint32_t O>
Step<Node> split_insert(Node *n, Node *sibling, uint32_t index, K &key, V &value, Node *&right) {
	K keys[O];
	V values[O];
	Node *children[O + 1];
	for (uint32_t i = 0, j = 0; i < O; ++i) {
		if (i == index) {
			keys[i] = key;
			values[i] = value;
		} else {
			keys[i] = n->keys[j];
			values[i] = n->values[j];
			++j;
		}
	}
	if (n->children) {
		for (uint32_t i = 0, j = 0; i <= O; ++i)
			children[i] = i == index + 1 ? right : n->children[j++];
	}

	const uint32_t mid = O / 2;
	n->count = mid;
	sibling->count = O - 1 - mid;
	for (uint32_t i = 0; i < mid; ++i) {
		n->keys[i] = keys[i];
		n->values[i] = values[i];
	}
	for (uint32_t i = 0; i < sibling->count; ++i) {
		sibling->keys[i] = keys[mid + 1 + i];
		sibling->values[i] = values[mid + 1 + i];
	}
	if (n->children) {
		for (uint32_t i = 0; i <= mid; ++i)
			n->children[i] = children[i];
		for (uint32_t i = 0; i <= sibling->count; ++i)
			sibling->children[i] = children[mid + 1 + i];
	}
	key = keys[mid];
	value = values[mid];
	right = sibling;

	if (index < mid)
		return Step<Node>{n, index};
	if (index > mid)
		return Step<Node>{sibling, index - mid - 1};
	return Step<Node>{nullptr, 0};
}

// The value under key; when absent, inserts value there first. assign also
// overwrites an existing value. Null when out of memory.
template <typename K, typename V, uint32_t O>
V *emplace(BTreeMap<K, V, O> &m, const K &key_in, const V &value_in, bool assign) {
	typedef typename BTreeMap<K, V, O>::Node Node;
	typedef BTreeMap<K, V, O> Map;

	Step<Node> path[Map::MAX_HEIGHT];
	uint32_t depth = 0;
	for (Node *n = m.root; n;) {
		uint32_t i = lower_bound(n, key_in);
		if (i < n->count && !(key_in < n->keys[i])) {
			if (assign)
				n->values[i] = value_in;
			return &n->values[i];
		}
		path[depth++] = Step<Node>{n, i};
		n = n->children ? n->children[i] : nullptr;
	}
	if (m.size == UINT32_MAX)
		return nullptr;

	// value may point into a node that is about to shift; key is carried up
	// and changes as nodes split.
	K key = key_in;
	V value = value_in;

	if (!m.root) {
		Node *leaf = make_node(m, false);
		if (!leaf)
			return nullptr;
		insert_into(leaf, 0, key, value, static_cast<Node *>(nullptr));
		m.root = leaf;
		m.size = 1;
		return &leaf->values[0];
	}

	// Each full node from the leaf up splits; when they all do, the tree
	// also gets a new root. Take those nodes now so nothing can fail later.
	uint32_t splits = 0;
	while (splits < depth && path[depth - 1 - splits].node->count == Map::MAX_KEYS)
		++splits;
	const uint32_t needed = splits + (splits == depth ? 1 : 0);
	Node *spare[Map::MAX_HEIGHT + 1];
	for (uint32_t s = 0; s < needed; ++s) {
		// spare[0] becomes the leaf's sibling; the rest are branches.
		spare[s] = make_node(m, s != 0);
		if (!spare[s]) {
			while (s > 0)
				m.allocator->deallocate(spare[--s]);
			return nullptr;
		}
	}

	Node *right = nullptr;
	Step<Node> placed = Step<Node>{nullptr, 0};
	uint32_t level = depth;
	for (uint32_t s = 0;; ++s) {
		--level;
		Step<Node> &at = path[level];
		if (at.node->count < Map::MAX_KEYS) {
			insert_into(at.node, at.index, key, value, right);
			if (!placed.node)
				placed = at;
			break;
		}
		Step<Node> where = split_insert<Node, K, V, O>(at.node, spare[s], at.index, key, value, right);
		if (!placed.node)
			placed = where;
		if (level == 0) {
			Node *top = spare[s + 1];
			top->children[0] = m.root;
			insert_into(top, 0, key, value, right);
			m.root = top;
			if (!placed.node)
				placed = Step<Node>{top, 0};
			break;
		}
	}
	++m.size;
	return &placed.node->values[placed.index];
}

// Moves one entry from the left sibling of parent->children[ci] through the
// parent into it.
template <typename Node> void borrow_from_left(Node *parent, uint32_t ci) {
	Node *n = parent->children[ci];
	Node *left = parent->children[ci - 1];
	for (uint32_t i = n->count; i > 0; --i) {
		n->keys[i] = n->keys[i - 1];
		n->values[i] = n->values[i - 1];
	}
	n->keys[0] = parent->keys[ci - 1];
	n->values[0] = parent->values[ci - 1];
	if (n->children) {
		for (uint32_t i = n->count + 1; i > 0; --i)
			n->children[i] = n->children[i - 1];
		n->children[0] = left->children[left->count];
	}
	parent->keys[ci - 1] = left->keys[left->count - 1];
	parent->values[ci - 1] = left->values[left->count - 1];
	--left->count;
	++n->count;
}

// Moves one entry from the right sibling of parent->children[ci] through the
// parent into it.
template <typename Node> void borrow_from_right(Node *parent, uint32_t ci) {
	Node *n = parent->children[ci];
	Node *right = parent->children[ci + 1];
	n->keys[n->count] = parent->keys[ci];
	n->values[n->count] = parent->values[ci];
	if (n->children)
		n->children[n->count + 1] = right->children[0];
	parent->keys[ci] = right->keys[0];
	parent->values[ci] = right->values[0];
	for (uint32_t i = 1; i < right->count; ++i) {
		right->keys[i - 1] = right->keys[i];
		right->values[i - 1] = right->values[i];
	}
	if (right->children)
		for (uint32_t i = 1; i <= right->count; ++i)
			right->children[i - 1] = right->children[i];
	--right->count;
	++n->count;
}

// Joins parent->children[s + 1] and the separator s into parent->children[s]
// and frees the emptied node.
template <typename K, typename V, uint32_t O>
void merge_children(BTreeMap<K, V, O> &m, typename BTreeMap<K, V, O>::Node *parent, uint32_t s) {
	typedef typename BTreeMap<K, V, O>::Node Node;
	Node *left = parent->children[s];
	Node *right = parent->children[s + 1];
	left->keys[left->count] = parent->keys[s];
	left->values[left->count] = parent->values[s];
	for (uint32_t i = 0; i < right->count; ++i) {
		left->keys[left->count + 1 + i] = right->keys[i];
		left->values[left->count + 1 + i] = right->values[i];
	}
	if (left->children)
		for (uint32_t i = 0; i <= right->count; ++i)
			left->children[left->count + 1 + i] = right->children[i];
	left->count += 1 + right->count;
	for (uint32_t i = s + 1; i < parent->count; ++i) {
		parent->keys[i - 1] = parent->keys[i];
		parent->values[i - 1] = parent->values[i];
	}
	for (uint32_t i = s + 2; i <= parent->count; ++i)
		parent->children[i - 1] = parent->children[i];
	--parent->count;
	m.allocator->deallocate(right);
}

// Node may be const-qualified; the children inherit that.
template <typename Node, typename F> void visit(Node *n, F &fn) {
	for (uint32_t i = 0; i < n->count; ++i) {
		if (n->children)
			visit(static_cast<Node *>(n->children[i]), fn);
		const auto &key = n->keys[i];
		fn(key, n->values[i]);
	}
	if (n->children)
		visit(static_cast<Node *>(n->children[n->count]), fn);
}

} // namespace detail

template <typename K, typename V, uint32_t O>
bool insert(BTreeMap<K, V, O> &m, const Exact<K> &key, const Exact<V> &value) {
	return detail::emplace(m, key, value, true) != nullptr;
}

template <typename K, typename V, uint32_t O>
V *insert_or_find(BTreeMap<K, V, O> &m, const Exact<K> &key, const Exact<V> &fallback) {
	return detail::emplace(m, key, fallback, false);
}

template <typename K, typename V, uint32_t O> const V *find(const BTreeMap<K, V, O> &m, const Exact<K> &key) {
	for (const typename BTreeMap<K, V, O>::Node *n = m.root; n;) {
		uint32_t i = detail::lower_bound(n, key);
		if (i < n->count && !(key < n->keys[i]))
			return &n->values[i];
		n = n->children ? n->children[i] : nullptr;
	}
	return nullptr;
}

template <typename K, typename V, uint32_t O> V *find(BTreeMap<K, V, O> &m, const Exact<K> &key) {
	return const_cast<V *>(find(static_cast<const BTreeMap<K, V, O> &>(m), key));
}

template <typename K, typename V, uint32_t O> bool erase(BTreeMap<K, V, O> &m, const Exact<K> &key) {
	typedef typename BTreeMap<K, V, O>::Node Node;
	typedef BTreeMap<K, V, O> Map;

	detail::Step<Node> path[Map::MAX_HEIGHT];
	uint32_t depth = 0;
	Node *n = m.root;
	uint32_t found_at = 0;
	for (;;) {
		if (!n)
			return false;
		uint32_t i = detail::lower_bound(n, key);
		path[depth++] = detail::Step<Node>{n, i};
		if (i < n->count && !(key < n->keys[i])) {
			found_at = i;
			break;
		}
		n = n->children ? n->children[i] : nullptr;
	}

	// A key in a branch trades places with its predecessor, the last entry of
	// the rightmost leaf under its left child; that leaf entry is then removed.
	uint32_t remove_at = found_at;
	if (n->children) {
		Node *leaf = n->children[found_at];
		while (leaf->children) {
			path[depth++] = detail::Step<Node>{leaf, leaf->count};
			leaf = leaf->children[leaf->count];
		}
		path[depth++] = detail::Step<Node>{leaf, leaf->count - 1};
		n->keys[found_at] = leaf->keys[leaf->count - 1];
		n->values[found_at] = leaf->values[leaf->count - 1];
		n = leaf;
		remove_at = leaf->count - 1;
	}
	for (uint32_t i = remove_at + 1; i < n->count; ++i) {
		n->keys[i - 1] = n->keys[i];
		n->values[i - 1] = n->values[i];
	}
	--n->count;
	--m.size;

	for (uint32_t level = depth - 1; level > 0 && path[level].node->count < Map::MIN_KEYS; --level) {
		Node *parent = path[level - 1].node;
		uint32_t ci = path[level - 1].index;
		if (ci > 0 && parent->children[ci - 1]->count > Map::MIN_KEYS)
			detail::borrow_from_left(parent, ci);
		else if (ci < parent->count && parent->children[ci + 1]->count > Map::MIN_KEYS)
			detail::borrow_from_right(parent, ci);
		else
			detail::merge_children(m, parent, ci > 0 ? ci - 1 : ci);
	}

	if (m.root->count == 0) {
		Node *old = m.root;
		m.root = old->children ? old->children[0] : nullptr;
		m.allocator->deallocate(old);
	}
	return true;
}

template <typename K, typename V, uint32_t O> void clear(BTreeMap<K, V, O> &m) {
	if (m.root)
		detail::free_subtree(m, m.root);
	m.root = nullptr;
	m.size = 0;
}

template <typename K, typename V, uint32_t O, typename F> void for_each(BTreeMap<K, V, O> &m, F &&fn) {
	if (m.root)
		detail::visit(m.root, fn);
}

template <typename K, typename V, uint32_t O, typename F> void for_each(const BTreeMap<K, V, O> &m, F &&fn) {
	if (m.root)
		detail::visit(static_cast<const typename BTreeMap<K, V, O>::Node *>(m.root), fn);
}

} // namespace btree_map

template <typename K, typename V, uint32_t ORDER> BTreeMap<K, V, ORDER>::~BTreeMap() { btree_map::clear(*this); }

} // namespace plugin_foundation
