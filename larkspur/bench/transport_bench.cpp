// The transport against bare libcurl in the same run: an idle update (nothing
// finished) against a bare curl_multi_perform, and round trips per second to
// the local stand-in over loopback TLS with 1, 8 and 64 requests in flight.
// The stand-in benchmarks are left out (with a note) when it is not running.
#include "larkspur/bench/bench_support.h"
#include "larkspur/rest_transport_curl.h"
#include "larkspur/tests/support/standin_control.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

larkspur_bench::MallocAllocator g_allocator;
constexpr int IDLE_TITLE = 9190;
constexpr int TRIP_TITLE = 9191;

std::string connect_url(int title) {
	return std::string(larkspur_test::STANDIN_AUTH) + "/connect/" + std::to_string(title) + "/1";
}

struct Library {
	Library() { larkspur::initialize(larkspur::ENV_DEV, &g_allocator, nullptr); }
	~Library() { larkspur::shutdown(); }
};

void count_reply(void *context, uint64_t, larkspur::string &, bool, int, const char *) {
	++*static_cast<int *>(context);
}

size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

// An easy handle with the transport's options, for the bare baselines.
CURL *bare_easy(const std::string &url) {
	CURL *easy = curl_easy_init();
	curl_easy_setopt(easy, CURLOPT_USERAGENT, "larkspur-agent");
	curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
	curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
	curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, discard);
	curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
	curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
	curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
	curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
	curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, larkspur::RestTransportCurl::pinned_keys());
	return easy;
}

// Calls step until done holds; false after 20 s, so a stand-in that stopped
// answering ends the benchmark with an error instead of an endless spin. The
// clock is read every 256 steps only, to stay out of the measured loops.
template <class Done, class Step> bool spin_until(Done done, Step step) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	for (unsigned spins = 0; !done(); ++spins) {
		if ((spins & 255) == 0 && std::chrono::steady_clock::now() > deadline)
			return false;
		step();
	}
	return true;
}

// Requests held by the stand-in for ten seconds, so transfers are in flight but
// none finishes while the benchmark runs. False when the stand-in refused the
// rule or the requests never arrived.
bool hold_requests(larkspur_test::StandinControl &control, int count, const std::function<void()> &start,
                   const std::function<void()> &perform) {
	control.clear_faults(IDLE_TITLE);
	long rule = control.add_connect_fault(IDLE_TITLE, "\"action\":\"delay\",\"delay_ms\":10000");
	if (rule == 0)
		return false;
	for (int i = 0; i < count; ++i)
		start();
	return spin_until([&] { return control.hits(rule) >= count; }, perform);
}

void BM_IdleUpdate(benchmark::State &state) {
	Library library;
	larkspur::IRestTransport *transport = larkspur::get_transport();
	larkspur_test::StandinControl control;
	int delivered = 0;
	std::string url = connect_url(IDLE_TITLE);
	if (state.range(0) > 0 &&
	    !hold_requests(
	        control, static_cast<int>(state.range(0)), [&] { transport->get(url.c_str(), &delivered, count_reply); },
	        [&] { transport->update(); }))
		state.SkipWithError("the stand-in did not hold the requests");
	for (auto _ : state)
		benchmark::DoNotOptimize(transport->update());
	if (state.range(0) > 0)
		control.clear_faults(IDLE_TITLE);
}

void BM_BareMultiPerform(benchmark::State &state) {
	curl_global_init(CURL_GLOBAL_ALL);
	CURLM *multi = curl_multi_init();
	larkspur_test::StandinControl control;
	std::vector<CURL *> easies;
	std::string url = connect_url(IDLE_TITLE);
	int running = 0;
	if (state.range(0) > 0 && !hold_requests(
	                              control, static_cast<int>(state.range(0)),
	                              [&] {
		                              easies.push_back(bare_easy(url));
		                              curl_multi_add_handle(multi, easies.back());
	                              },
	                              [&] { curl_multi_perform(multi, &running); }))
		state.SkipWithError("the stand-in did not hold the requests");
	for (auto _ : state)
		benchmark::DoNotOptimize(curl_multi_perform(multi, &running));
	for (CURL *easy : easies) {
		curl_multi_remove_handle(multi, easy);
		curl_easy_cleanup(easy);
	}
	curl_multi_cleanup(multi);
	curl_global_cleanup();
	if (state.range(0) > 0)
		control.clear_faults(IDLE_TITLE);
}

void BM_RoundTrip(benchmark::State &state) {
	Library library;
	larkspur::IRestTransport *transport = larkspur::get_transport();
	int in_flight = static_cast<int>(state.range(0));
	std::string url = connect_url(TRIP_TITLE);
	for (auto _ : state) {
		int delivered = 0;
		for (int i = 0; i < in_flight; ++i)
			transport->get(url.c_str(), &delivered, count_reply);
		if (!spin_until([&] { return delivered >= in_flight; }, [&] { transport->update(); })) {
			state.SkipWithError("replies did not arrive");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * in_flight);
}

void BM_BareCurlRoundTrip(benchmark::State &state) {
	curl_global_init(CURL_GLOBAL_ALL);
	CURLM *multi = curl_multi_init();
	int in_flight = static_cast<int>(state.range(0));
	std::string url = connect_url(TRIP_TITLE);
	for (auto _ : state) {
		int delivered = 0, running = 0, waiting = 0;
		for (int i = 0; i < in_flight; ++i)
			curl_multi_add_handle(multi, bare_easy(url));
		auto perform = [&] {
			curl_multi_perform(multi, &running);
			while (CURLMsg *m = curl_multi_info_read(multi, &waiting)) {
				if (m->msg != CURLMSG_DONE)
					continue;
				CURL *easy = m->easy_handle;
				curl_multi_remove_handle(multi, easy);
				curl_easy_cleanup(easy);
				++delivered;
			}
		};
		bool done = spin_until([&] { return delivered >= in_flight; }, perform);
		if (!done) {
			state.SkipWithError("replies did not arrive");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * in_flight);
	curl_multi_cleanup(multi);
	curl_global_cleanup();
}

} // namespace

int main(int argc, char **argv) {
	benchmark::Initialize(&argc, argv);
	bool standin = larkspur_test::StandinControl().running();
	benchmark::RegisterBenchmark("BM_IdleUpdate", BM_IdleUpdate)->Arg(0);
	benchmark::RegisterBenchmark("BM_BareMultiPerform", BM_BareMultiPerform)->Arg(0);
	if (standin) {
		// Round trips first: the held requests of the idle runs keep stand-in
		// threads asleep for a while.
		benchmark::RegisterBenchmark("BM_RoundTrip", BM_RoundTrip)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
		benchmark::RegisterBenchmark("BM_BareCurlRoundTrip", BM_BareCurlRoundTrip)
		    ->Arg(1)
		    ->Arg(8)
		    ->Arg(64)
		    ->UseRealTime();
		benchmark::RegisterBenchmark("BM_IdleUpdate", BM_IdleUpdate)->Arg(8);
		benchmark::RegisterBenchmark("BM_BareMultiPerform", BM_BareMultiPerform)->Arg(8);
	} else {
		fprintf(stderr, "note: the backend stand-in is not running on 127.0.0.1:18440; "
		                "benchmarks that need it are skipped\n");
	}
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
