// A message whose writer adds a number JSON cannot hold, so serialising it
// fails: for the codec's and the transport's failure paths.
#pragma once

#include "larkspur/message/base.h"

#include <cmath>

namespace larkspur_test {

struct NanRequest : larkspur::message::Base {
	NanRequest() : Base(98) {}
	void serialize(larkspur::JsonDocument &d) const override {
		d.AddMember("Value", larkspur::JsonValue(std::nan("")), d.GetAllocator());
	}
	void deserialize(const larkspur::JsonDocument &) override {}
};

} // namespace larkspur_test
