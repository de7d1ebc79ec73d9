// The wait of tests that drive the library against real sockets: a step (an
// update of whatever the test drives) every 2 ms until a condition holds, for
// 15 s at most, so a server that never answers fails the test instead of
// hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace larkspur_test {

/// Runs step every 2 ms until done holds; false when 15 s passed first.
inline bool pump_until(const std::function<bool()> &done, const std::function<void()> &step) {
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		step();
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

} // namespace larkspur_test
