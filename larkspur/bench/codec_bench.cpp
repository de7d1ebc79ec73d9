// The message codec against bare RapidJSON on the same texts: parse_message of
// a large connect reply against a plain Document parse (and against filling
// its map alone), serialize_message of a large request against building and
// writing the same document directly.
#include "larkspur/bench/bench_support.h"
#include "larkspur/message/connection.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

larkspur_bench::MallocAllocator g_allocator;

struct Library {
	Library() { larkspur::initialize(7, &g_allocator, nullptr); }
	~Library() { larkspur::shutdown(); }
};

std::string connect_reply(int params) {
	std::string s = "{\"Result\":{\"Code\":0,\"Message\":\"\"},\"Data\":{\"Token\":\"";
	s += std::string(64, 't');
	s += "\",\"Params\":{";
	for (int i = 0; i < params; ++i) {
		if (i)
			s += ',';
		s += "\"property_" + std::to_string(i) + "\":\"value of property " + std::to_string(i) + "\"";
	}
	s += "}}}";
	return s;
}

void BM_ParseMessage(benchmark::State &state) {
	Library library;
	std::string text = connect_reply(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		larkspur::message::ConnectResponse reply;
		reply.parse_message(text.c_str());
		benchmark::DoNotOptimize(reply.Params.size());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_BareRapidJsonParse(benchmark::State &state) {
	std::string text = connect_reply(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		rapidjson::Document d;
		d.Parse(text.c_str());
		benchmark::DoNotOptimize(d.IsObject());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The document parse alone, with the library's allocators and parse flags:
// separates the parse from filling the message.
void BM_LibraryDocumentParse(benchmark::State &state) {
	Library library;
	std::string text = connect_reply(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		larkspur::JsonScratch scratch;
		benchmark::DoNotOptimize(scratch.parse(text.c_str()));
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The floor under parse_message: the same title properties put into the
// message's map from texts already at hand, in key order with an end hint,
// and released, with no JSON at all. The map's nodes and its longer texts
// come from the library allocator one block each, as the message's must.
void BM_TitlePropertyMapOnly(benchmark::State &state) {
	Library library;
	std::vector<std::pair<std::string, std::string>> entries;
	for (int i = 0; i < state.range(0); ++i)
		entries.emplace_back("property_" + std::to_string(i), "value of property " + std::to_string(i));
	std::sort(entries.begin(), entries.end());
	for (auto _ : state) {
		larkspur::map<larkspur::string, larkspur::string> params;
		for (const auto &entry : entries)
			params.emplace_hint(params.end(), std::piecewise_construct,
			                    std::forward_as_tuple(entry.first.data(), entry.first.size()),
			                    std::forward_as_tuple(entry.second.data(), entry.second.size()));
		benchmark::DoNotOptimize(params.size());
	}
}

// A request shaped like the library's own: envelope, then a "Data" object
// whose texts enter the document by reference.
struct LargeRequest : larkspur::message::Base {
	larkspur::vector<larkspur::string> keys, values;
	LargeRequest() : Base(larkspur::message::TYPE_SCRIPT_REQUEST) {}
	void serialize(larkspur::JsonDocument &d) const override {
		larkspur::JsonValue data(rapidjson::kObjectType);
		for (size_t i = 0; i < keys.size(); ++i)
			data.AddMember(larkspur::json_text_ref(keys[i]), larkspur::json_text_ref(values[i]), d.GetAllocator());
		d.AddMember("Data", data, d.GetAllocator());
	}
	void deserialize(const larkspur::JsonDocument &) override {}
};

void BM_SerializeMessage(benchmark::State &state) {
	Library library;
	LargeRequest request;
	for (int i = 0; i < state.range(0); ++i) {
		request.keys.push_back(larkspur::string(("key_" + std::to_string(i)).c_str()));
		request.values.push_back(larkspur::string(("value " + std::to_string(i)).c_str()));
	}
	larkspur::string out;
	for (auto _ : state) {
		request.serialize_message(out);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_BareRapidJsonWrite(benchmark::State &state) {
	std::vector<std::string> keys, values;
	for (int i = 0; i < state.range(0); ++i) {
		keys.push_back("key_" + std::to_string(i));
		values.push_back("value " + std::to_string(i));
	}
	std::string out;
	for (auto _ : state) {
		rapidjson::Document d(rapidjson::kObjectType);
		rapidjson::Value result(rapidjson::kObjectType);
		result.AddMember("Code", 0, d.GetAllocator());
		result.AddMember("Message", "", d.GetAllocator());
		d.AddMember("Result", result, d.GetAllocator());
		rapidjson::Value data(rapidjson::kObjectType);
		for (size_t i = 0; i < keys.size(); ++i)
			data.AddMember(rapidjson::StringRef(keys[i].c_str()), rapidjson::StringRef(values[i].c_str()),
			               d.GetAllocator());
		d.AddMember("Data", data, d.GetAllocator());
		rapidjson::StringBuffer buffer;
		rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
		d.Accept(writer);
		out.assign(buffer.GetString(), buffer.GetSize());
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

using larkspur_bench::fastest;

} // namespace

BENCHMARK(BM_ParseMessage)->Arg(10)->Arg(5000)->ComputeStatistics("min", fastest);
BENCHMARK(BM_BareRapidJsonParse)->Arg(10)->Arg(5000)->ComputeStatistics("min", fastest);
BENCHMARK(BM_LibraryDocumentParse)->Arg(10)->Arg(5000)->ComputeStatistics("min", fastest);
BENCHMARK(BM_TitlePropertyMapOnly)->Arg(10)->Arg(5000)->ComputeStatistics("min", fastest);
BENCHMARK(BM_SerializeMessage)->Arg(10)->Arg(5000)->ComputeStatistics("min", fastest);
BENCHMARK(BM_BareRapidJsonWrite)->Arg(10)->Arg(5000)->ComputeStatistics("min", fastest);
BENCHMARK_MAIN();
