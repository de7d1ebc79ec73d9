// The Steam stand-in's one state: the user interface, the tickets it has
// handed out, the responses waiting for the dispatch and the registered
// callbacks. Plain vectors on the C heap: this is a platform stand-in, not
// part of the plug-in's memory.
#include "platform/steam/steam_standin.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace {

struct State {
	bool running = true;
	bool refuse = false;
	uint64_t steam_id = steam_standin::DEFAULT_STEAM_ID;
	int32_t result = k_EResultOK;
	HAuthTicket next_handle = 1;
	uint64_t noise = 0;
	std::vector<HAuthTicket> held;
	std::vector<HAuthTicket> waiting; // responses due at the next dispatch
	std::vector<SteamCallbackBase *> callbacks;
	uint32_t issued = 0;
	uint32_t cancelled = 0;
};

State &state() {
	static State s;
	return s;
}

// splitmix64: enough to make two tickets of one user differ.
uint64_t next_noise() {
	State &s = state();
	if (s.noise == 0)
		s.noise = uint64_t(time(nullptr)) ^ (uint64_t(uintptr_t(&s)) << 16);
	uint64_t z = (s.noise += 0x9e3779b97f4a7c15ull);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

void put_u64(unsigned char *out, uint64_t value) {
	for (int i = 0; i < 8; ++i)
		out[i] = static_cast<unsigned char>(value >> (8 * i));
}

class User final : public ISteamUser {
  public:
	HAuthTicket GetAuthSessionTicket(void *ticket, int max_bytes, uint32_t *length) override {
		State &s = state();
		if (s.refuse || !ticket || max_bytes < int(steam_standin::TICKET_BYTES))
			return k_HAuthTicketInvalid;
		unsigned char *out = static_cast<unsigned char *>(ticket);
		memcpy(out, "LKST", 4);
		put_u64(out + 4, s.steam_id);
		put_u64(out + 12, next_noise());
		put_u64(out + 20, next_noise());
		if (length)
			*length = steam_standin::TICKET_BYTES;
		HAuthTicket handle = s.next_handle++;
		if (s.next_handle == k_HAuthTicketInvalid)
			s.next_handle = 1;
		s.held.push_back(handle);
		s.waiting.push_back(handle);
		s.issued++;
		return handle;
	}
	uint64_t GetSteamID() override { return state().steam_id; }
	void CancelAuthTicket(HAuthTicket ticket) override {
		State &s = state();
		auto it = std::find(s.held.begin(), s.held.end(), ticket);
		if (it == s.held.end())
			return;
		s.held.erase(it);
		s.cancelled++;
	}
};

User user;

} // namespace

ISteamUser *SteamUser() { return state().running ? &user : nullptr; }

void SteamAPI_RegisterCallback(SteamCallbackBase *callback, int callback_id) {
	if (!callback)
		return;
	callback->callback_id = callback_id;
	if (callback->registered)
		return;
	callback->registered = true;
	state().callbacks.push_back(callback);
}

void SteamAPI_UnregisterCallback(SteamCallbackBase *callback) {
	if (!callback || !callback->registered)
		return;
	std::vector<SteamCallbackBase *> &list = state().callbacks;
	list.erase(std::remove(list.begin(), list.end(), callback), list.end());
	callback->registered = false;
}

void SteamAPI_RunCallbacks() {
	State &s = state();
	// Responses to tickets asked for from inside a callback wait for the next
	// dispatch, as they would in the engine's next frame.
	std::vector<HAuthTicket> due;
	due.swap(s.waiting);
	for (HAuthTicket handle : due) {
		GetAuthSessionTicketResponse_t response = {handle, s.result};
		// A callback may unregister itself or others while it runs.
		std::vector<SteamCallbackBase *> targets = s.callbacks;
		for (SteamCallbackBase *callback : targets) {
			bool still_registered = std::find(s.callbacks.begin(), s.callbacks.end(), callback) != s.callbacks.end();
			if (still_registered && callback->callback_id == GetAuthSessionTicketResponse_t::k_iCallback)
				callback->run(&response);
		}
	}
}

namespace steam_standin {

void set_running(bool running) { state().running = running; }

void set_steam_id(uint64_t steam_id) { state().steam_id = steam_id; }

bool set_steam_id_text(const char *text) {
	if (!text || !*text)
		return false;
	for (const char *c = text; *c; ++c)
		if (*c < '0' || *c > '9')
			return false;
	errno = 0;
	unsigned long long value = strtoull(text, nullptr, 10);
	if (errno == ERANGE)
		return false;
	state().steam_id = value;
	return true;
}

void refuse_tickets(bool refuse) { state().refuse = refuse; }

void set_ticket_result(int32_t result) { state().result = result; }

Stats stats() {
	const State &s = state();
	return Stats{s.issued, s.cancelled, uint32_t(s.held.size()), uint32_t(s.callbacks.size())};
}

uint32_t pending_responses() { return uint32_t(state().waiting.size()); }

void reset() {
	State &s = state();
	std::vector<SteamCallbackBase *> callbacks;
	callbacks.swap(s.callbacks);
	s = State();
	s.callbacks.swap(callbacks);
}

} // namespace steam_standin
