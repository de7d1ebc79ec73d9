// Shared by the client library's benchmarks: a plain C-heap allocator, so the
// figures show the library and not a tracking list (malloc's blocks are
// aligned for any object, as the library requires whatever alignment it
// asks); the entities of a load reply; and the bare baselines of a load (a
// RapidJSON parse) and of a commit body (a RapidJSON writer).
#pragma once

#include "larkspur/larkspur.h"
#include "larkspur/message/data.h"

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace larkspur_bench {

class MallocAllocator : public larkspur::Allocator {
  public:
	void *allocate(size_t size, size_t) override { return malloc(size ? size : 1); }
	void deallocate(void *p) override { free(p); }
	size_t allocated_size(void *) override { return 0; }
};

/// The fastest repetition, as a statistic ("min"): the shared machine makes
/// the median noisy, and the fastest is the steadier figure to compare
/// against the baseline.
inline double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

/// The attribute keys of every bench entity.
inline constexpr const char *ENTITY_KEYS[5] = {"colour", "durability", "equipped", "rarity", "trait"};

/// Entity i of a load reply: 5 attributes, in the map the writer sends and in
/// the list the reader fills.
inline larkspur::Entity bench_entity(int i) {
	larkspur::Entity entity;
	char text[32];
	entity.EntityId = 100000 + i;
	entity.Type = i % 3 == 0 ? "slot" : "item";
	snprintf(text, sizeof(text), "item_%d", i);
	entity.Name = text;
	entity.Data = "{\"level\":3}";
	for (int a = 0; a < 5; ++a) {
		snprintf(text, sizeof(text), "%d", i * 7 + a);
		entity.attributes[ENTITY_KEYS[a]] = text;
		larkspur::EntityAttribute attribute;
		attribute.Key = ENTITY_KEYS[a];
		attribute.Value = text;
		entity.attribute_list.push_back(attribute);
	}
	return entity;
}

/// A load reply as the service sends it: entities 0 to n-1. The library must
/// be set up.
inline larkspur::string entities_body(int n) {
	larkspur::message::GetEntitiesResponse response;
	for (int i = 0; i < n; ++i)
		response.Entities.push_back(bench_entity(i));
	larkspur::string out;
	response.serialize_message(out);
	return out;
}

/// The bare baseline of a load: RapidJSON's own default document parsing the
/// body of n entities in every iteration.
inline void run_bare_parse(benchmark::State &state, const char *body, size_t size, int64_t n) {
	for (auto _ : state) {
		rapidjson::Document document;
		document.Parse(body);
		if (document.HasParseError())
			state.SkipWithError("parse failed");
		benchmark::DoNotOptimize(document.MemberCount());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
	state.SetItemsProcessed(state.iterations() * n);
}

/// The commit body of a transaction holding entity attribute changes only,
/// straight from RapidJSON's writer with no document in between.
template <class Writer> void write_commit_sax(Writer &w, const larkspur::message::CommitDataRequest &request) {
	w.StartObject();
	w.Key("Result");
	w.StartObject();
	w.Key("Code");
	w.Int(request.code);
	w.Key("Message");
	w.String(request.text.c_str());
	w.EndObject();
	w.Key("Entities");
	w.StartObject();
	const char *const empty_lists[] = {"Create", "Delete", "Update"};
	for (const char *list : empty_lists) {
		w.Key(list);
		w.StartArray();
		w.EndArray();
	}
	w.Key("EntityAttrs");
	w.StartArray();
	for (const larkspur::Attribute &a : request.EntityAttrs) {
		w.StartObject();
		w.Key("Key");
		w.String(a.Key.c_str());
		w.Key("Value");
		w.String(a.Value.c_str());
		w.Key("Oid");
		w.Int(a.Oid);
		w.Key("Iid");
		w.Int(a.Iid);
		w.Key("Id");
		w.Int(a.Id);
		w.EndObject();
	}
	w.EndArray();
	w.EndObject();
	w.Key("ProfileAttrs");
	w.StartObject();
	w.Key("Set");
	w.StartArray();
	w.EndArray();
	w.Key("Delete");
	w.StartArray();
	w.EndArray();
	w.EndObject();
	w.EndObject();
}

/// True when write_commit_sax gives the very text the message's own writer
/// gives for the request, so the baseline does the same work.
inline bool commit_sax_matches(const larkspur::message::CommitDataRequest &request) {
	larkspur::string expected;
	request.serialize_message(expected);
	rapidjson::StringBuffer buffer;
	rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
	write_commit_sax(w, request);
	return expected == buffer.GetString();
}

} // namespace larkspur_bench
