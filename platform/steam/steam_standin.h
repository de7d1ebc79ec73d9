// Controls of the Steam stand-in (steam_api.h) for the engine stand-in and
// tests: whether Steam runs, whose Steam id it reports, whether it hands out
// tickets and with which result their responses arrive, and counts of what
// it did. Tickets carry the Steam id in the form the backend stand-in reads
// (backend_standin/steam_ticket_format.md): "LKST", the id as 8
// little-endian bytes, then 16 bytes that differ from ticket to ticket.
#pragma once

#include <stdint.h>

#include "platform/steam/steam_api.h"

namespace steam_standin {

/// The Steam id a fresh process reports: 76561197960265729.
const uint64_t DEFAULT_STEAM_ID = 76561197960265729ull;
/// Bytes of every ticket the stand-in hands out.
const uint32_t TICKET_BYTES = 28;

struct Stats {
	uint32_t issued;    // tickets handed out
	uint32_t cancelled; // tickets given back through CancelAuthTicket
	uint32_t held;      // handed out and not given back
	uint32_t callbacks; // callbacks registered now
};

/// While false SteamUser() answers null. True at start.
LK_STEAM_API void set_running(bool running);
LK_STEAM_API void set_steam_id(uint64_t steam_id);
/// The id as decimal text (digits only, at most 2^64 - 1); false, with the
/// id unchanged, for any other text.
LK_STEAM_API bool set_steam_id_text(const char *text);
/// While true GetAuthSessionTicket answers k_HAuthTicketInvalid. False at start.
LK_STEAM_API void refuse_tickets(bool refuse);
/// The m_eResult of responses delivered from now on (k_EResultOK at start).
LK_STEAM_API void set_ticket_result(int32_t result);
LK_STEAM_API Stats stats();
/// Responses waiting for the next SteamAPI_RunCallbacks.
LK_STEAM_API uint32_t pending_responses();
/// Back to the start: running, the default id, tickets handed out with
/// result k_EResultOK, counts and waiting responses forgotten. Registered
/// callbacks stay registered.
LK_STEAM_API void reset();

} // namespace steam_standin
