// The module's one state record; see state.h.
#include "shared/state.h"
#include "shared/thread_caches.h"

namespace nq {

ModuleState state;

#ifndef Py_GIL_DISABLED
ThreadCaches process_caches;
#endif

}  // namespace nq
