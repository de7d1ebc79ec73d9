// A plain matcher written straight from the rules of query matching, for
// differential tests and the benchmark's baseline: rules are kept as they
// were added, every item is compared with every criterion of every rule,
// nothing is sorted but the memory items and nothing is cached.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "criteria_matcher_plugin/murmur_hash2.h"

namespace reference {

enum Kind { NUMBER, STRING, BOOLEAN };

struct Criterion {
	std::string context;
	std::string key;
	uint32_t op; // as packed: low 30 bits
	// Read only for the two memory contexts, where it makes the criterion compare the time since
	// the item's value instead of the value itself.
	bool timediff;
	// Ignored for the memory contexts, whose criteria are compared as numbers even when this is
	// set.
	bool is_string;
	std::string value;
};

struct Item {
	uint32_t position;
	std::string key;
	Kind kind;
	double number;
	std::string text;
};

// What a criterion is once its texts are read.
struct Prepared {
	// A text criterion with an operator other than 0 or 6 goes to NOWHERE: it holds for no item,
	// yet still counts in the rule's required number.
	enum Where { STRING_TABLE, NUMBER_TABLE, MEMORY, NOWHERE } where;
	uint32_t key, value_hash, op;
	double value;
	uint32_t memory_context; // 3 or 4
	bool timediff;
};

struct Rule {
	std::vector<Prepared> criteria;
	uint32_t required;
};

struct Matcher {
	std::vector<Rule> rules;
	// Shared by operator 7 and the final pick, so the order in which query compares things decides
	// which numbers each of them gets.
	uint32_t random = 0;

	uint32_t draw() { return random = random * 1664525u + 1013904223u; }

	bool compare(uint32_t op, double q, double c) {
		switch (op) {
		case 0:
			return q == c;
		case 1:
			return q < c;
		case 2:
			return q > c;
		case 3:
			return q == 0;
		case 4:
			return q <= c;
		case 5:
			return q >= c;
		case 6:
			return q != c;
		case 7: {
			// From state 0 the first draw is 1013904223, so r is about 0.236: a q of 0.25 holds
			// and 0.2 does not.
			float r = float(draw()) * (1.0f / 4294967296.0f);
			return q > double(r);
		}
		}
		return false;
	}

	// The index is also the position that items carry, so the order of the names matters. An
	// unknown name gives 5, which add_rule handles like the non-memory contexts.
	static uint32_t context_of(const std::string &name) {
		static const char *names[] = {"global_context", "query_context", "user_context", "user_memory",
		                              "faction_memory"};
		for (uint32_t i = 0; i < 5; ++i)
			if (name == names[i])
				return i;
		return 5;
	}

	/// Returns the rule's index, or -1 past 4096 rules.
	int add_rule(const std::vector<Criterion> &criteria) {
		if (rules.size() >= 4096)
			return -1;
		Rule rule;
		bool refused = criteria.size() > 12;
		for (const Criterion &c : criteria)
			refused = refused || (c.op & 0x3fffffffu) > 7;
		// An empty or refused rule stores no criteria, so its counter stays 0 and never equals
		// 255. It is still added, which keeps the indexes of later rules in step.
		rule.required = criteria.empty() || refused ? 255 : uint32_t(criteria.size());
		if (!refused) {
			for (const Criterion &c : criteria) {
				Prepared p = {};
				p.key = criteria_matcher::hash_text(c.key.c_str());
				p.op = c.op & 0x3fffffffu;
				uint32_t context = context_of(c.context);
				// Text that is no number reads as 0, so "abc" compares like "0".
				p.value = strtod(c.value.c_str(), nullptr);
				if (context == 3 || context == 4) {
					p.where = Prepared::MEMORY;
					p.memory_context = context;
					p.timediff = c.timediff;
				} else if (c.is_string) {
					p.where = p.op == 0 || p.op == 6 ? Prepared::STRING_TABLE : Prepared::NOWHERE;
					p.value_hash = criteria_matcher::hash_text(c.value.c_str());
				} else {
					p.where = Prepared::NUMBER_TABLE;
				}
				rule.criteria.push_back(p);
			}
		}
		rules.push_back(rule);
		return int(rules.size() - 1);
	}

	struct Fact {
		uint32_t position, key;
		bool is_string;
		double value;
		uint32_t value_hash;
	};

	// Only item values are rounded, not criterion values: an item of 0.1 is not equal to a
	// criterion of "0.1", while 0.5 is.
	static double single(double v) { return double(float(v)); }

	int query(const std::vector<Item> &items, double game_time, uint32_t *candidate_count = nullptr) {
		std::vector<Fact> strings, numbers, memories;
		for (const Item &item : items) {
			Fact f = {item.position, criteria_matcher::hash_text(item.key.c_str()), item.kind == STRING, 0, 0};
			if (item.kind == NUMBER)
				f.value = single(item.number);
			else if (item.kind == BOOLEAN)
				f.value = item.number != 0 ? 1.0 : 0.0;
			else {
				f.value_hash = criteria_matcher::hash_text(item.text.c_str());
				// A text item in a memory context is compared through its hash, placed in the low
				// bits of a double. That is a tiny number at or just above zero, so "< 1" holds
				// and "> 30" fails.
				uint64_t bits = f.value_hash;
				memcpy(&f.value, &bits, sizeof f.value);
			}
			// Items past a list's room are dropped in the order given. The positions other than 3
			// and 4 share the lists and are not told apart when matching.
			if (item.position == 3 || item.position == 4) {
				if (memories.size() < 128)
					memories.push_back(f);
			} else if (f.is_string) {
				if (strings.size() < 64)
					strings.push_back(f);
			} else if (numbers.size() < 64) {
				numbers.push_back(f);
			}
		}
		// Operator 7 draws once per comparison, so item order affects the result; the stable sort
		// keeps items of equal key in the order given.
		std::stable_sort(memories.begin(), memories.end(), [](const Fact &a, const Fact &b) { return a.key < b.key; });

		// Counts pairs of item and criterion, not criteria: two items of one key that both satisfy
		// a rule's single criterion give 2, which differs from the required 1, and the rule fails.
		std::vector<uint32_t> counters(rules.size(), 0);
		for (const Fact &f : strings)
			for (size_t r = 0; r < rules.size(); ++r)
				for (const Prepared &c : rules[r].criteria)
					if (c.where == Prepared::STRING_TABLE && c.key == f.key)
						counters[r] += (c.op == 0) == (c.value_hash == f.value_hash);
		for (const Fact &f : numbers)
			for (size_t r = 0; r < rules.size(); ++r)
				for (const Prepared &c : rules[r].criteria)
					if (c.where == Prepared::NUMBER_TABLE && c.key == f.key)
						counters[r] += compare(c.op, f.value, c.value);
		// With a game time of 100 and an item value of 60, a timediff criterion compares 40, so ">
		// 30" holds.
		for (const Fact &f : memories)
			for (int timediff = 0; timediff < 2; ++timediff)
				for (size_t r = 0; r < rules.size(); ++r)
					for (const Prepared &c : rules[r].criteria)
						if (c.where == Prepared::MEMORY && c.memory_context == f.position &&
						    c.timediff == bool(timediff) && c.key == f.key)
							counters[r] += compare(c.op & 0xff, timediff ? game_time - f.value : f.value, c.value);
		for (size_t r = 0; r < rules.size(); ++r)
			for (const Prepared &c : rules[r].criteria) {
				if (c.where != Prepared::MEMORY)
					continue;
				// A memory criterion holds whatever its operator when no kept item has its key and
				// context; items dropped for lack of room count as absent.
				bool present = false;
				for (const Fact &f : memories)
					present = present || (f.position == c.memory_context && f.key == c.key);
				counters[r] += !present;
			}
		std::vector<uint32_t> candidates;
		for (size_t r = 0; r < rules.size() && candidates.size() < 64; ++r)
			if (counters[r] == rules[r].required)
				candidates.push_back(uint32_t(r));
		if (candidate_count)
			*candidate_count = uint32_t(candidates.size());
		if (candidates.empty())
			return -1;
		// f stays below 1, so the index stays in range: with 3 candidates and f at 0.75,
		// floor(2.25) picks the third. Without candidates nothing is drawn and the state stays as
		// it was.
		double f = double(draw()) / 4294967296.0;
		return int(candidates[size_t(floor(double(candidates.size()) * f))]);
	}
};

} // namespace reference
