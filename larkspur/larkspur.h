// The client library's process-wide set-up and the services every other part
// of it relies on: the embedding program's allocator and logger, the standard
// containers over that allocator, the service base URLs of the chosen
// environment, the one REST transport and the current data manager.
//
// The library never touches the global heap for its own data: every string,
// container and object goes through the larkspur::Allocator given at set-up.
#pragma once

#include "larkspur/containers.h"

#include <cstddef>
#include <cstdint>

namespace larkspur {

class IRestTransport;
class DataManager;

// Implemented by the embedding program; the library keeps the pointer and never
// frees the object. The library always asks for alignment 4, yet places
// objects that need more (pointers, 64-bit ids) in its blocks: every block
// must be aligned for any object, alignof(max_align_t), whatever is asked.
// allocate and deallocate may also be called from endpoint discovery's thread
// while the thread that drives the library calls them: both at once must be
// safe.
class Allocator {
  public:
	/// A block of at least size bytes aligned for any object, or null when
	/// none could be had.
	virtual void *allocate(size_t size, size_t alignment) = 0;
	/// Gives a block back; null is accepted and does nothing.
	virtual void deallocate(void *p) = 0;
	/// Never called by the library.
	virtual size_t allocated_size(void *p) = 0;

  protected:
	~Allocator() = default;
};

// Implemented by the embedding program; printf-style texts. The library keeps
// the pointer and never frees the object.
class Logger {
  public:
	virtual void error(const char *format, ...) __attribute__((format(printf, 2, 3))) = 0;
	virtual void warning(const char *format, ...) __attribute__((format(printf, 2, 3))) = 0;
	virtual void info(const char *format, ...) __attribute__((format(printf, 2, 3))) = 0;

  protected:
	~Logger() = default;
};

enum Environment { ENV_PROD = 0, ENV_STAGE = 1, ENV_DEV = 2 };

enum ResultCode {
	RES_OK = 0,
	RES_UNKNOWN_ERR = 1,
	RES_INVALID_STATE = 2,
	RES_AUTH_IN_PROGRESS = 3,
	RES_INVALID_USER = 4,
	RES_HTTP_ERROR = 5,
	RES_DNS_ERROR = 6,
	RES_INVALID_TRANSACTION = 7,
	RES_INVALID_ATTRIBUTE = 8,
	RES_NO_PENDING_DATA = 9,
	RES_COMM_ERROR = 10,
	RES_NO_SUCH_ENTITY = 11,
	RES_NO_CHANGE = 12,
	RES_INVALID_ENTITY_ID = 13,
	RES_ACTIVE_SESSION = 14,
	RES_NO_ACTIVE_SESSION = 15,
	RES_PARSE_ERROR = 16,
	RES_TITLE_ID_DISABLED = 17,
};

/// Size of each base URL buffer: 254 characters and the terminator.
constexpr size_t URL_BUFFER_SIZE = 255;

/// Runs the destructor, then gives the memory back through deallocate.
template <class T> void destroy_object(T *object) {
	if (object) {
		object->~T();
		deallocate(object);
	}
}

// ---------------------------------------------------------------------------
// Set-up and library state.

/// Sets the library up for the environment (ENV_*; any other value copies no
/// URL) with the caller's allocator (called from endpoint discovery's thread
/// too, see Allocator) and logger (null: nothing is logged).
/// Ignored while already set up. A transport that fails to start is logged and
/// kept. Called by the hub's create only.
void initialize(int environment, Allocator *allocator, Logger *logger);
/// Ends the set-up: shuts down and frees the transport, dropping requests still
/// in flight without their callbacks. Nothing happens when not set up.
void shutdown();

/// Null outside set-up.
Allocator *get_allocator();
Logger *get_logger();
IRestTransport *get_transport();
/// The 255-byte buffers; each holds at most 254 characters.
char *get_auth_url();
char *get_data_url();
char *get_item_url();
char *get_game_session_url();
DataManager *get_data_manager();
/// Each copies at most 254 characters of a zero-terminated text; null clears.
void set_auth_url(const char *url);
void set_data_url(const char *url);
void set_item_url(const char *url);
void set_game_session_url(const char *url);
void set_data_manager(DataManager *data_manager);

} // namespace larkspur
