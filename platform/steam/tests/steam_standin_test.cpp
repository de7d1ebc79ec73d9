// The Steam stand-in's contract as the backend plug-in and the backend
// stand-in rely on it: the ticket's byte form, when responses arrive and to
// whom, and what the controls change.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "platform/steam/steam_standin.h"

namespace {

// Collects copies of the records, since the dispatch passes a pointer to a local that is gone once
// it moves on to the next response.
struct Receiver {
	std::vector<GetAuthSessionTicketResponse_t> responses;
	SteamCallback<Receiver, GetAuthSessionTicketResponse_t> callback{this, &Receiver::on_response};
	void on_response(GetAuthSessionTicketResponse_t *r) { responses.push_back(*r); }
	~Receiver() { SteamAPI_UnregisterCallback(&callback); }
};

struct SteamStandin : ::testing::Test {
	void SetUp() override { steam_standin::reset(); }
	void TearDown() override { steam_standin::reset(); }

	// Taking the array by reference keeps sizeof at 2048 rather than the size of a pointer. Steam
	// must be running, as the user is not checked for null.
	HAuthTicket ticket(unsigned char (&buffer)[2048], uint32_t &length) {
		return SteamUser()->GetAuthSessionTicket(buffer, int(sizeof buffer), &length);
	}
};

TEST_F(SteamStandin, TicketCarriesPrefixAndLittleEndianSteamId) {
	steam_standin::set_steam_id(0x0110000100000001ull);
	unsigned char buffer[2048];
	uint32_t length = 0;
	ASSERT_NE(ticket(buffer, length), k_HAuthTicketInvalid);
	ASSERT_EQ(length, steam_standin::TICKET_BYTES);
	const unsigned char expected[] = {'L', 'K', 'S', 'T', 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x01};
	EXPECT_EQ(memcmp(buffer, expected, sizeof expected), 0);
	EXPECT_EQ(SteamUser()->GetSteamID(), 0x0110000100000001ull);
}

TEST_F(SteamStandin, TwoTicketsOfOneUserDifferInTheirTail) {
	unsigned char a[2048], b[2048];
	uint32_t la = 0, lb = 0;
	HAuthTicket ha = ticket(a, la), hb = ticket(b, lb);
	EXPECT_NE(ha, hb);
	EXPECT_EQ(memcmp(a, b, 12), 0);
	// The first 12 bytes are the prefix and the id, equal for one user; la - 12 leaves the 16
	// bytes of noise.
	EXPECT_NE(memcmp(a + 12, b + 12, la - 12), 0);
}

TEST_F(SteamStandin, NotRunningGivesNoUserAndRefusalGivesNoTicket) {
	steam_standin::set_running(false);
	EXPECT_EQ(SteamUser(), nullptr);
	steam_standin::set_running(true);
	ASSERT_NE(SteamUser(), nullptr);

	steam_standin::refuse_tickets(true);
	unsigned char buffer[2048];
	// A marker value: a refusal returns before length is written, so 77 must survive the call.
	uint32_t length = 77;
	EXPECT_EQ(ticket(buffer, length), k_HAuthTicketInvalid);
	EXPECT_EQ(length, 77u);
	EXPECT_EQ(steam_standin::pending_responses(), 0u);
	EXPECT_EQ(steam_standin::stats().issued, 0u);
	// A buffer too small for a ticket is refused the same way.
	steam_standin::refuse_tickets(false);
	EXPECT_EQ(SteamUser()->GetAuthSessionTicket(buffer, 8, &length), k_HAuthTicketInvalid);
}

TEST_F(SteamStandin, DispatchDeliversDueResponsesInOrderWithTheResultInForce) {
	Receiver receiver;
	SteamAPI_RegisterCallback(&receiver.callback, GetAuthSessionTicketResponse_t::k_iCallback);
	unsigned char buffer[2048];
	uint32_t length = 0;
	HAuthTicket first = ticket(buffer, length);
	HAuthTicket second = ticket(buffer, length);
	EXPECT_TRUE(receiver.responses.empty()) << "responses wait for the dispatch";

	// The result is read when the dispatch runs, not when a ticket is handed out, so both tickets
	// above arrive as failed.
	steam_standin::set_ticket_result(k_EResultFail);
	SteamAPI_RunCallbacks();
	ASSERT_EQ(receiver.responses.size(), 2u);
	EXPECT_EQ(receiver.responses[0].m_hAuthTicket, first);
	EXPECT_EQ(receiver.responses[1].m_hAuthTicket, second);
	EXPECT_EQ(receiver.responses[0].m_eResult, k_EResultFail);

	SteamAPI_RunCallbacks();
	EXPECT_EQ(receiver.responses.size(), 2u) << "each response arrives once";
}

TEST_F(SteamStandin, CallbacksOfOtherIdsAndUnregisteredOnesGetNothing) {
	Receiver wrong_id, gone;
	// One off the id the dispatch delivers, 163, so this callback is registered and counted but
	// passed over.
	SteamAPI_RegisterCallback(&wrong_id.callback, 164);
	SteamAPI_RegisterCallback(&gone.callback, GetAuthSessionTicketResponse_t::k_iCallback);
	EXPECT_EQ(steam_standin::stats().callbacks, 2u);
	SteamAPI_UnregisterCallback(&gone.callback);
	SteamAPI_UnregisterCallback(&gone.callback);
	EXPECT_EQ(steam_standin::stats().callbacks, 1u);
	unsigned char buffer[2048];
	uint32_t length = 0;
	ticket(buffer, length);
	SteamAPI_RunCallbacks();
	EXPECT_TRUE(wrong_id.responses.empty());
	EXPECT_TRUE(gone.responses.empty());
}

// The backend plug-in's callback unregisters and asks for tickets from
// inside its run: a callback unregistered during the dispatch gets nothing
// more, and a ticket asked for then waits for the next dispatch.
TEST_F(SteamStandin, CallbacksMayChangeTheDispatchFromInsideIt) {
	struct Meddler {
		SteamCallbackBase *other = nullptr;
		std::vector<HAuthTicket> seen;
		SteamCallback<Meddler, GetAuthSessionTicketResponse_t> callback{this, &Meddler::on_response};
		void on_response(GetAuthSessionTicketResponse_t *r) {
			seen.push_back(r->m_hAuthTicket);
			SteamAPI_UnregisterCallback(&callback);
			SteamAPI_UnregisterCallback(other);
			unsigned char buffer[64];
			uint32_t length = 0;
			SteamUser()->GetAuthSessionTicket(buffer, int(sizeof buffer), &length);
		}
		~Meddler() { SteamAPI_UnregisterCallback(&callback); }
	};
	Meddler meddler;
	Receiver later;
	meddler.other = &later.callback;
	// Registration order matters here: the meddler runs first and removes the other callback. The
	// dispatch iterates over a copy of the list, but looks each callback up in the live list
	// before calling it.
	SteamAPI_RegisterCallback(&meddler.callback, GetAuthSessionTicketResponse_t::k_iCallback);
	SteamAPI_RegisterCallback(&later.callback, GetAuthSessionTicketResponse_t::k_iCallback);
	unsigned char buffer[2048];
	uint32_t length = 0;
	HAuthTicket first = ticket(buffer, length);
	// Due in the same dispatch as the first, but by its turn no callback is left, so its response
	// is dropped.
	ticket(buffer, length);

	SteamAPI_RunCallbacks();
	EXPECT_EQ(meddler.seen, std::vector<HAuthTicket>{first}) << "unregistered itself after the first response";
	EXPECT_TRUE(later.responses.empty()) << "unregistered by the first callback before its turn";
	EXPECT_EQ(steam_standin::stats().callbacks, 0u);
	EXPECT_EQ(steam_standin::pending_responses(), 1u) << "the ticket asked for inside the dispatch waits";

	SteamAPI_RegisterCallback(&later.callback, GetAuthSessionTicketResponse_t::k_iCallback);
	SteamAPI_RunCallbacks();
	ASSERT_EQ(later.responses.size(), 1u);
	// After the reset the two tickets above got handles 1 and 2, so the one asked for inside the
	// dispatch got 3.
	EXPECT_EQ(later.responses[0].m_hAuthTicket, first + 2);
	EXPECT_EQ(meddler.seen.size(), 1u);
}

TEST_F(SteamStandin, CancelCountsHeldTicketsOnly) {
	unsigned char buffer[2048];
	uint32_t length = 0;
	HAuthTicket a = ticket(buffer, length);
	ticket(buffer, length);
	SteamUser()->CancelAuthTicket(a);
	// The handle left the held list with the first cancel, so this one and the unknown 999 change
	// no count.
	SteamUser()->CancelAuthTicket(a);
	SteamUser()->CancelAuthTicket(999);
	steam_standin::Stats s = steam_standin::stats();
	EXPECT_EQ(s.issued, 2u);
	EXPECT_EQ(s.cancelled, 1u);
	EXPECT_EQ(s.held, 1u);
}

TEST_F(SteamStandin, SteamIdTextIsDecimalDigitsWithinSixtyFourBits) {
	// The fourth text is 2^64, one past the largest id, and fails on overflow. strtoull alone
	// would take "-1", " 12" and the leading digits of "12ab"; the digit check made before it
	// refuses them.
	struct {
		const char *text;
		bool accepted;
		uint64_t id;
	} cases[] = {
	    {"76561197960265729", true, 76561197960265729ull},
	    {"18446744073709551615", true, 18446744073709551615ull},
	    {"0", true, 0},
	    {"18446744073709551616", false, 0},
	    {"-1", false, 0},
	    {"12ab", false, 0},
	    {" 12", false, 0},
	    {"", false, 0},
	};
	for (const auto &c : cases) {
		// A known id before each case shows that refused text leaves it at 42, while an accepted
		// "0" really replaces it.
		steam_standin::set_steam_id(42);
		EXPECT_EQ(steam_standin::set_steam_id_text(c.text), c.accepted) << c.text;
		EXPECT_EQ(SteamUser()->GetSteamID(), c.accepted ? c.id : 42u) << c.text;
	}
}

} // namespace
