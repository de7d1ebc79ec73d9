// The data manager's heavy paths, each beside a bare baseline doing the same
// JSON or search work: a load reply of 10,000 entities (parse, replace the
// store, hand the caller its copy) against a bare RapidJSON parse; a commit of
// 1,000 pending changes against a bare RapidJSON writer; set_entity_attribute
// on a 10,000-entity store against the bare scan and assignment. Requests go
// to a transport that only hands out ids, so the figures are the data
// manager's own.
#include "larkspur/bench/bench_support.h"
#include "larkspur/data_manager.h"
#include "larkspur/message/data.h"
#include "larkspur/rest_transport.h"
#include "larkspur/src/data_manager_impl.h"
#include "larkspur/testing.h"

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

larkspur_bench::MallocAllocator g_allocator;

// Takes every request and answers none; the benchmark delivers replies itself.
class IdTransport : public larkspur::IRestTransport {
  public:
	bool init() override { return true; }
	void shutdown() override {}
	bool update() override { return true; }
	void set_header(const char *, const char *) override {}
	void remove_header(const char *) override {}
	int64_t get(const char *, void *, larkspur::RestCallback) override { return m_next++; }
	int64_t post(const char *, const char *body, const char *, void *, larkspur::RestCallback) override {
		benchmark::DoNotOptimize(body);
		return m_next++;
	}
	int64_t post_message(const char *, const larkspur::message::Base &, const char *, void *,
	                     larkspur::RestCallback) override {
		return m_next++;
	}
	int64_t reserved_request(const char *, const char *, void *, larkspur::RestCallback) override { return 0; }
	int active_requests() override { return 0; }

  private:
	int64_t m_next = 100;
};

// The library set up over malloc with the id transport and one data manager.
struct Library {
	IdTransport transport;
	larkspur::DataManager *data;
	Library() {
		larkspur::initialize(larkspur::ENV_DEV, &g_allocator, nullptr);
		larkspur::testing::install_transport(&transport);
		data = new (larkspur::allocate(sizeof(larkspur::DataManager))) larkspur::DataManager();
	}
	~Library() {
		larkspur::destroy_object(data);
		larkspur::shutdown();
	}
	larkspur::impl::DataManager &impl() { return *data->implementation(); }
};

using larkspur_bench::entities_body;

void on_load(void *context, int32_t, const larkspur::vector<larkspur::Entity> *entities, int32_t, const char *) {
	*static_cast<size_t *>(context) = entities->size();
}

// ---------------------------------------------------------------------------
// Load

void BM_DataManager_load_reply(benchmark::State &state) {
	Library library;
	const int n = static_cast<int>(state.range(0));
	larkspur::string body = entities_body(n);
	size_t handed = 0;
	for (auto _ : state) {
		int32_t id = library.data->load_entities(&handed, on_load, 0);
		larkspur::impl::DataManager::load_reply_function(&library.impl(), static_cast<uint64_t>(id), body, true, 200,
		                                                 nullptr);
		if (handed != static_cast<size_t>(n) || library.data->entities().size() != static_cast<size_t>(n))
			state.SkipWithError("wrong entity count");
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The load without a callback: parse and store only, no copy for the caller.
void BM_DataManager_load_reply_no_callback(benchmark::State &state) {
	Library library;
	const int n = static_cast<int>(state.range(0));
	larkspur::string body = entities_body(n);
	for (auto _ : state) {
		int32_t id = library.data->load_entities(nullptr, nullptr, 0);
		larkspur::impl::DataManager::load_reply_function(&library.impl(), static_cast<uint64_t>(id), body, true, 200,
		                                                 nullptr);
		if (library.data->entities().size() != static_cast<size_t>(n))
			state.SkipWithError("wrong entity count");
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Baseline: RapidJSON's own default document parsing the same body.
void BM_DataManager_load_baseline_rapidjson_parse(benchmark::State &state) {
	Library library;
	larkspur::string body = entities_body(static_cast<int>(state.range(0)));
	larkspur_bench::run_bare_parse(state, body.c_str(), body.size(), state.range(0));
}

// Second baseline: the library's own message read alone, records built.
void BM_DataManager_load_baseline_parse_message(benchmark::State &state) {
	Library library;
	larkspur::string body = entities_body(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		larkspur::message::GetEntitiesResponse response;
		response.parse_message(body.c_str());
		benchmark::DoNotOptimize(response.Entities.data());
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------------------
// Commit

// n changes as set_entity_attribute records them: 5 keys on each of n/5
// entities, the store's own entities.
void fill_changes(larkspur::DataManager &data, int n, int round) {
	char value[32];
	for (int i = 0; i < n; ++i) {
		snprintf(value, sizeof(value), "%d", i + round);
		data.set_entity_attribute(larkspur_bench::ENTITY_KEYS[i % 5], value, 100000 + i / 5);
	}
}

// The store and pending transaction of a commit of n changes: n/5 entities
// and the changes of round 1.
void prepare_commit(Library &library, int n) {
	for (int i = 0; i < n / 5; ++i)
		library.data->insert_entity(larkspur_bench::bench_entity(i));
	fill_changes(*library.data, n, 1);
}

void commit_reply(void *, int32_t, int32_t, const char *) {}

void BM_DataManager_commit(benchmark::State &state) {
	Library library;
	const int n = static_cast<int>(state.range(0));
	prepare_commit(library, n);
	larkspur::string reply("{\"Result\":{\"Code\":0,\"Message\":\"\"},\"Created\":{\"Entities\":[]}}");
	int round = 1;
	for (auto _ : state) {
		int32_t transaction = 0;
		if (library.data->commit(nullptr, commit_reply, &transaction) != larkspur::RES_OK)
			state.SkipWithError("commit refused");
		state.PauseTiming();
		larkspur::impl::DataManager::commit_reply_function(&library.impl(), static_cast<uint32_t>(transaction), reply,
		                                                   true, 200, nullptr);
		fill_changes(*library.data, n, ++round);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Baseline: the same text straight from RapidJSON's writer, no document in
// between, from the same records.
void BM_DataManager_commit_baseline_rapidjson_writer(benchmark::State &state) {
	Library library;
	const int n = static_cast<int>(state.range(0));
	prepare_commit(library, n);
	const larkspur::message::CommitDataRequest &pending = library.impl().pending;
	if (!larkspur_bench::commit_sax_matches(pending)) {
		state.SkipWithError("the baseline writes another text");
		return;
	}
	for (auto _ : state) {
		rapidjson::StringBuffer buffer;
		rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
		larkspur_bench::write_commit_sax(w, pending);
		benchmark::DoNotOptimize(buffer.GetString());
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Second baseline: the library's own message writer alone on the same
// pending transaction.
void BM_DataManager_commit_baseline_serialize_message(benchmark::State &state) {
	Library library;
	const int n = static_cast<int>(state.range(0));
	prepare_commit(library, n);
	for (auto _ : state) {
		larkspur::string out;
		library.impl().pending.serialize_message(out);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------------------
// set_entity_attribute

// The entity at position range(1) of a store of range(0); the value alternates
// so every call changes it and records one change (cleared every 4096).
void BM_DataManager_set_entity_attribute(benchmark::State &state) {
	Library library;
	const int n = static_cast<int>(state.range(0));
	for (int i = 0; i < n; ++i)
		library.data->insert_entity(larkspur_bench::bench_entity(i));
	const int32_t id = 100000 + static_cast<int32_t>(state.range(1));
	larkspur::vector<larkspur::Attribute> &changes = library.impl().pending.EntityAttrs;
	bool flip = false;
	for (auto _ : state) {
		flip = !flip;
		if (library.data->set_entity_attribute("rarity", flip ? "epic" : "rare", id) != larkspur::RES_OK)
			state.SkipWithError("not set");
		if (changes.size() >= 4096)
			changes.clear();
	}
}

// Baseline: the same first-match scan and assignment on the same store,
// recording nothing.
void BM_DataManager_set_entity_attribute_baseline_scan(benchmark::State &state) {
	Library library;
	const int n = static_cast<int>(state.range(0));
	for (int i = 0; i < n; ++i)
		library.data->insert_entity(larkspur_bench::bench_entity(i));
	larkspur::vector<larkspur::Entity> &store = library.impl().entity_list;
	const uint32_t id = 100000 + static_cast<uint32_t>(state.range(1));
	bool flip = false;
	for (auto _ : state) {
		flip = !flip;
		auto found = std::find_if(store.begin(), store.end(),
		                          [id](const larkspur::Entity &e) { return static_cast<uint32_t>(e.EntityId) == id; });
		for (larkspur::EntityAttribute &a : found->attribute_list)
			if (a.Key == "rarity")
				a.Value = flip ? "epic" : "rare";
		benchmark::DoNotOptimize(found->attribute_list.data());
	}
}

} // namespace

BENCHMARK(BM_DataManager_load_reply)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataManager_load_reply_no_callback)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataManager_load_baseline_rapidjson_parse)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataManager_load_baseline_parse_message)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataManager_commit)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataManager_commit_baseline_rapidjson_writer)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataManager_commit_baseline_serialize_message)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataManager_set_entity_attribute)->Args({10000, 0})->Args({10000, 5000})->Args({10000, 9999});
BENCHMARK(BM_DataManager_set_entity_attribute_baseline_scan)
    ->Args({10000, 0})
    ->Args({10000, 5000})
    ->Args({10000, 9999});

BENCHMARK_MAIN();
