// The hub's pump when nothing is due and nothing has finished, beside the
// transport's own update in the same run: what the hub adds is one clock read
// and the game manager's update. Needs no server.
#include "larkspur/bench/bench_support.h"
#include "larkspur/game_manager.h"
#include "larkspur/hub.h"
#include "larkspur/rest_transport.h"
#include "larkspur/src/hub_impl.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

larkspur_bench::MallocAllocator g_allocator;

// A hub that counts as connected with its next heartbeat far away.
struct IdleHub {
	larkspur::Hub *hub;
	IdleHub() : hub(larkspur::Hub::create(larkspur::ENV_DEV, &g_allocator, nullptr)) {
		hub->init_data_manager();
		hub->init_game_manager(nullptr);
		hub->implementation()->state = larkspur::STATE_CONNECTED;
		hub->implementation()->next_heartbeat_time = INT64_MAX;
	}
	~IdleHub() { larkspur::Hub::destroy(hub); }
};

void BM_HubIdleUpdate(benchmark::State &state) {
	IdleHub idle;
	for (auto _ : state)
		benchmark::DoNotOptimize(idle.hub->update());
}

void BM_TransportIdleUpdate(benchmark::State &state) {
	IdleHub idle;
	larkspur::IRestTransport *transport = larkspur::get_transport();
	for (auto _ : state)
		benchmark::DoNotOptimize(transport->update());
}

BENCHMARK(BM_HubIdleUpdate);
BENCHMARK(BM_TransportIdleUpdate);

} // namespace

BENCHMARK_MAIN();
