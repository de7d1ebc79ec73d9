// Our stand-in of the part of the Steamworks client API the backend plug-in
// uses: the user interface that hands out session tickets, the registration
// of callbacks for their responses, and the dispatch that delivers them. It
// is one shared library, so the plug-in and the engine stand-in that drives
// the dispatch see the same tickets and callbacks; steam_standin.h holds the
// controls tests and plugin_host use to shape what it answers.
//
// Nothing here is thread-safe: tickets, callbacks and the dispatch belong to
// the one thread that runs the game's Lua, as the engine dispatches Steam
// callbacks on that thread.
#pragma once

#include <stdint.h>

#define LK_STEAM_API __attribute__((visibility("default")))

typedef uint32_t HAuthTicket;
const HAuthTicket k_HAuthTicketInvalid = 0;

/// Result codes of Steam responses; only success is named by its users.
enum EResult { k_EResultOK = 1, k_EResultFail = 2 };

/// The response to GetAuthSessionTicket, delivered by SteamAPI_RunCallbacks
/// to every callback registered under its id.
struct GetAuthSessionTicketResponse_t {
	enum { k_iCallback = 163 };
	HAuthTicket m_hAuthTicket;
	int32_t m_eResult; // an EResult
};

class ISteamUser {
  public:
	/// Writes a session ticket of at most max_bytes into ticket and its length
	/// into length, and returns the ticket's handle; the ticket is ready when
	/// its GetAuthSessionTicketResponse_t arrives. k_HAuthTicketInvalid when no
	/// ticket is handed out (then nothing is written and no response comes).
	virtual HAuthTicket GetAuthSessionTicket(void *ticket, int max_bytes, uint32_t *length) = 0;
	/// The logged-in user's 64-bit Steam id.
	virtual uint64_t GetSteamID() = 0;
	/// Gives a held ticket back; an unknown handle is ignored.
	virtual void CancelAuthTicket(HAuthTicket ticket) = 0;

  protected:
	~ISteamUser() = default;
};

/// The user interface, or null while Steam is not running. Owned by the
/// library; valid until Steam stops running.
LK_STEAM_API ISteamUser *SteamUser();

/// What SteamAPI_RegisterCallback keeps: run gets the response record of the
/// callback id it was registered for. The object stays owned by its caller,
/// who unregisters it before it goes.
class SteamCallbackBase {
  public:
	virtual void run(void *record) = 0;
	int callback_id = 0;
	bool registered = false;

  protected:
	~SteamCallbackBase() = default;
};

/// A callback that forwards the record to a member function of its owner.
template <class Owner, class Record> class SteamCallback : public SteamCallbackBase {
  public:
	typedef void (Owner::*Handler)(Record *record);
	SteamCallback(Owner *owner, Handler handler) : m_owner(owner), m_handler(handler) {}
	void run(void *record) override { (m_owner->*m_handler)(static_cast<Record *>(record)); }

  private:
	Owner *m_owner;
	Handler m_handler;
};

/// Keeps callback (not owned) for responses of callback_id until it is
/// unregistered; registering it again only changes its id.
LK_STEAM_API void SteamAPI_RegisterCallback(SteamCallbackBase *callback, int callback_id);
/// Forgets callback; one that is not registered is ignored.
LK_STEAM_API void SteamAPI_UnregisterCallback(SteamCallbackBase *callback);
/// The engine's per-frame dispatch: delivers every response due when it is
/// called, in the order the tickets were handed out, on the calling thread.
LK_STEAM_API void SteamAPI_RunCallbacks();
