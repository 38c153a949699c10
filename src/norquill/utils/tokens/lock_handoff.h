// Letting go of the interpreter lock for a long count, and taking it back.
//
// A thread that asks for the lock while another holds it goes to sleep
// until the holder lets go and wakes it, and on a virtual machine that
// wake-up alone can cost as much as counting a page of text. When several
// threads count at once, the lock passes from count to count, and each
// holds it only for the few microseconds between two texts. So a count
// coming back reserves the lock first: when no other count coming back has
// it (or is about to take it), it asks for it at once; otherwise it waits
// on the processor, for at most a few tens of microseconds, for that count
// to let go of it as its next count starts, and then asks, when the lock
// is most likely free. A count alone always finds the reservation free.
//
// The reservation only decides when to ask for the lock: whatever the lock
// protects is never touched without it, and a reservation that nobody lets
// go of (its count went on to other work) only costs each count coming
// back that wait.
#pragma once

#include "shared/object.h"

namespace nq {

// PyEval_SaveThread(), then the reservation let go of.
PyThreadState* let_go_of_lock() noexcept;

// PyEval_RestoreThread(thread), once reserved as above.
void take_lock_back(PyThreadState* thread) noexcept;

}  // namespace nq
