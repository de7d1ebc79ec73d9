// Endpoint discovery as tests run it: on a thread of its own that discovery
// ends itself, and, for the tests of a game thread beside it, many times
// over while the calling thread goes on with its frames, against many SRV
// answers whose every endpoint takes blocks of the library's allocator.
#pragma once

#include "larkspur/endpoint.h"
#include "larkspur/src/hub_impl.h"
#include "larkspur/tests/support/dnsmasq_server.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace larkspur_test {

inline void *discovery_thread(void *hub) {
	static_cast<larkspur::impl::Hub *>(hub)->discover_endpoints();
	ADD_FAILURE() << "discover_endpoints returned instead of ending its thread";
	return reinterpret_cast<void *>(99);
}

/// Runs the hub's discovery on a thread of its own; the thread's exit code.
inline uintptr_t run_discovery(larkspur::impl::Hub &hub) {
	pthread_t thread;
	if (pthread_create(&thread, nullptr, discovery_thread, &hub) != 0) {
		ADD_FAILURE() << "no thread";
		return ~uintptr_t(0);
	}
	void *exit_value = nullptr;
	pthread_join(thread, &exit_value);
	return reinterpret_cast<uintptr_t>(exit_value);
}

/// Runs the hub's discovery `runs` times one after another, each on a thread
/// of its own, while the calling thread calls frame (at least once) until the
/// last run has ended. The number of runs that did not end with exit code 0.
template <class Frame> unsigned discover_beside(larkspur::impl::Hub &hub, unsigned runs, Frame frame) {
	std::atomic<bool> done{false};
	std::atomic<unsigned> failed{0};
	std::thread starter([&] {
		for (unsigned i = 0; i < runs; ++i)
			if (run_discovery(hub) != 0)
				++failed;
		done.store(true);
	});
	do
		frame();
	while (!done.load());
	starter.join();
	return failed.load();
}

/// What a frame of the game allocates through the library: a list of texts,
/// each too long for a string's inline buffer.
inline void allocate_library_texts() {
	larkspur::vector<larkspur::string> texts;
	for (int i = 0; i < 16; ++i)
		texts.emplace_back("a game-thread text longer than the inline buffer");
}

/// SRV answers whose targets are too long for a string's inline buffer, so
/// each endpoint kept takes a block of its own: answer i names targets[i] on
/// port first_port + i.
struct LongSrvAnswers {
	LongSrvAnswers(const std::string &zone, unsigned count, uint16_t first) : first_port(first) {
		for (unsigned i = 0; i < count; ++i)
			targets.push_back("a-host-name-too-long-to-be-kept-inline-" + std::to_string(i) + "." + zone);
	}

	/// The dnsmasq options that serve them under name.
	std::vector<std::string> dnsmasq_options(const std::string &name) const {
		std::vector<DnsmasqServer::Srv> records;
		for (unsigned i = 0; i < targets.size(); ++i)
			records.push_back({targets[i].c_str(), first_port + i, 1, 0});
		return DnsmasqServer::srv_in_answer_order(name, records);
	}

	/// How many of the endpoints are each answer, by answer.
	std::vector<unsigned> times_found(const larkspur::vector<larkspur::Endpoint> &endpoints) const {
		std::vector<unsigned> found(targets.size(), 0);
		for (const larkspur::Endpoint &e : endpoints) {
			const unsigned i = e.port - first_port;
			if (e.port >= first_port && i < targets.size() && e.host == targets[i].c_str())
				++found[i];
		}
		return found;
	}

	std::vector<std::string> targets;
	uint16_t first_port;
};

} // namespace larkspur_test
