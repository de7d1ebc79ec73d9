// Library set up with a tracking allocator and a recording logger, the
// library's transport, and a record of every callback with the update that
// ran it.
#pragma once

#include "larkspur/larkspur.h"
#include "larkspur/rest_transport.h"
#include "larkspur/tests/support/pump.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace larkspur_test {

struct Delivery {
	uint64_t id;
	std::string body;
	bool success;
	int status;
	std::string error; // "(null)" when the transport passed none
	int update;
};

class TransportTest : public ::testing::Test {
  protected:
	TrackingAllocator allocator;
	RecordingLogger logger;
	larkspur::IRestTransport *transport = nullptr;
	std::vector<Delivery> deliveries;
	int updates = 0;
	bool throw_from_callback = false;

	void SetUp() override {
		larkspur::initialize(larkspur::ENV_DEV, &allocator, &logger);
		transport = larkspur::get_transport();
		ASSERT_NE(nullptr, transport);
	}
	void TearDown() override {
		larkspur::shutdown();
		EXPECT_TRUE(allocator.clean()) << allocator.live_blocks << " blocks left, " << allocator.bad_frees
		                               << " bad frees";
	}

	static void on_reply(void *context, uint64_t id, larkspur::string &body, bool success, int status,
	                     const char *error) {
		TransportTest *self = static_cast<TransportTest *>(context);
		self->deliveries.push_back(Delivery{id, std::string(body.c_str(), body.size()), success, status,
		                                    error ? error : "(null)", self->updates});
		if (self->throw_from_callback)
			throw larkspur::LarkspurCustomException("callback failed");
	}

	int64_t get(const std::string &url) { return transport->get(url.c_str(), this, on_reply); }

	bool update() {
		++updates;
		return transport->update();
	}

	/// Updates every 2 ms until the condition holds or 15 s have passed.
	bool pump_until(const std::function<bool()> &done) {
		return larkspur_test::pump_until(done, [this] { update(); });
	}
	bool pump_until_delivered(size_t count) {
		return pump_until([&] { return deliveries.size() >= count; });
	}
	const Delivery *find(int64_t id) const {
		for (const Delivery &d : deliveries)
			if (static_cast<int64_t>(d.id) == id)
				return &d;
		return nullptr;
	}
};

} // namespace larkspur_test
