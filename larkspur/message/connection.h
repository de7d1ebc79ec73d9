// The messages of the connection itself: the connect reply with its token and
// title properties, and the heartbeat reply.
#pragma once

#include "larkspur/message/base.h"

namespace larkspur {
namespace message {

struct ConnectResponse : Base {
	larkspur::string Token;
	larkspur::map<larkspur::string, larkspur::string> Params;

	ConnectResponse() : Base(TYPE_CONNECT_RESPONSE) {}
	void serialize(JsonDocument &document) const override;
	/// Every member is optional; one of another type reads as absent.
	void deserialize(const JsonDocument &document) override;
};

struct Notification {
	int32_t id = 0;
	larkspur::string text;
};

struct HeartbeatResponse : Base {
	larkspur::vector<Notification> notifications;

	HeartbeatResponse() : Base(TYPE_HEARTBEAT_RESPONSE) {}
	void serialize(JsonDocument &) const override {}
	void deserialize(const JsonDocument &) override {}
};

} // namespace message
} // namespace larkspur
