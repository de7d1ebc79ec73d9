// Reading and writing the largest messages, each beside a bare RapidJSON
// baseline doing the same JSON work, so the ratio shows what building or
// walking the library's records costs on top of the JSON itself.
#include "larkspur/bench/bench_support.h"
#include "larkspur/message/data.h"

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Lives at file scope because main hands its address to initialize, and it has to outlast every
// library string and message the benchmarks create, up to shutdown.
larkspur_bench::MallocAllocator g_allocator;

using larkspur_bench::entities_body;

// The body is built once before the loop. The response is made and destroyed inside it, so the
// figure covers allocating and freeing the records as well as reading the JSON.
void BM_GetEntitiesResponse_parse_message(benchmark::State &state) {
	const larkspur::string body = entities_body(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		larkspur::message::GetEntitiesResponse response;
		response.parse_message(body.c_str());
		// Catches a parse that stopped early or stored nothing, which would otherwise show up as a
		// very fast result.
		if (response.Entities.size() != static_cast<size_t>(state.range(0)))
			state.SkipWithError("wrong entity count");
		benchmark::DoNotOptimize(response.Entities.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Baseline: the same parse the codec does (same document, pool and flags),
// without building any record.
void BM_GetEntitiesResponse_baseline_rapidjson_library_document(benchmark::State &state) {
	const larkspur::string body = entities_body(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		// Constructed anew on every pass, so its setup and release are timed along with the parse,
		// as the response's are in the benchmark above.
		larkspur::JsonScratch scratch;
		if (!scratch.parse(body.c_str()))
			state.SkipWithError("parse failed");
		benchmark::DoNotOptimize(scratch.document.MemberCount());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Second baseline: RapidJSON's own default document and parse.
void BM_GetEntitiesResponse_baseline_rapidjson_default_document(benchmark::State &state) {
	const larkspur::string body = entities_body(static_cast<int>(state.range(0)));
	larkspur_bench::run_bare_parse(state, body.c_str(), body.size(), state.range(0));
}

// A pending transaction of n entity attribute changes.
void fill_commit(larkspur::message::CommitDataRequest &request, int n) {
	char text[32];
	for (int i = 0; i < n; ++i) {
		larkspur::Attribute change;
		// Five consecutive changes share one entity and take key_0 to key_4, so no entity and key
		// pair repeats. Change 7 gets Oid 100001, key_2 and value "7"; 1000 changes cover entities
		// 100000 to 100199.
		change.Oid = 100000 + i / 5;
		snprintf(text, sizeof(text), "key_%d", i % 5);
		change.Key = text;
		snprintf(text, sizeof(text), "%d", i);
		change.Value = text;
		request.EntityAttrs.push_back(change);
	}
}

void BM_CommitDataRequest_serialize_message(benchmark::State &state) {
	larkspur::message::CommitDataRequest request;
	fill_commit(request, static_cast<int>(state.range(0)));
	// Kept outside the loop because the output text dies with each pass. The request never
	// changes, so the last size holds for every iteration.
	size_t bytes = 0;
	for (auto _ : state) {
		// Starts empty on each pass, so growing the text is part of the cost, just as the baseline
		// below starts with a new StringBuffer.
		larkspur::string out;
		request.serialize_message(out);
		bytes = out.size();
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CommitDataRequest_baseline_rapidjson_writer(benchmark::State &state) {
	larkspur::message::CommitDataRequest request;
	fill_commit(request, static_cast<int>(state.range(0)));
	// Compared once, before timing starts. SkipWithError only marks the run as failed and does not
	// leave the function, hence the return.
	if (!larkspur_bench::commit_sax_matches(request)) {
		state.SkipWithError("baseline text differs from the message's");
		return;
	}
	size_t bytes = 0;
	for (auto _ : state) {
		rapidjson::StringBuffer buffer;
		rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
		larkspur_bench::write_commit_sax(w, request);
		bytes = buffer.GetSize();
		benchmark::DoNotOptimize(buffer.GetString());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

using larkspur_bench::fastest;

// Each Arg is the entity count read through state.range(0). The "min" figure is taken across
// repetitions, so it needs a run with more than one.
BENCHMARK(BM_GetEntitiesResponse_parse_message)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_GetEntitiesResponse_baseline_rapidjson_library_document)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_GetEntitiesResponse_baseline_rapidjson_default_document)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_CommitDataRequest_serialize_message)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_CommitDataRequest_baseline_rapidjson_writer)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);

} // namespace

// Written out instead of using BENCHMARK_MAIN because the benchmarks here build library strings
// and messages without setting the library up themselves; one initialize and shutdown pair
// encloses all the runs.
int main(int argc, char **argv) {
	// Environment 7 fills no URL; the transport is made but never used.
	larkspur::initialize(7, &g_allocator, nullptr);
	// Removes the flags it knows from argv, so whatever the next check finds is a mistyped or
	// unknown option.
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	// Comes after the runs, when the strings and messages local to the benchmark functions have
	// already been released.
	larkspur::shutdown();
	return 0;
}
