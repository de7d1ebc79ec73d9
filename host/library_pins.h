// Keeps the libraries that plug-ins brought in and that hold thread-local
// storage loaded when the plug-ins are unloaded.
//
// The sanitizer build's leak check scans every thread-local block at exit
// from records of its own. A block whose library was unloaded stays listed
// there, and scanning it can crash the checker ("Tracer caught signal 11"),
// failing a run that leaked nothing. libcurl's dependencies hold such
// storage, so every unload of the backend plug-in left such a block listed,
// and now and then a run failed on it.
#pragma once

#include <vector>

namespace plugin_host {

/// Marks every loaded library that holds thread-local storage never to be
/// unloaded, except the ones in unloadable (dlopen handles, the plug-ins
/// themselves, which are still unloaded so a callback left into one shows).
/// Takes no reference that needs giving back; a library it cannot reopen is
/// left as it was.
void keep_thread_local_libraries(const std::vector<void *> &unloadable);

} // namespace plugin_host
