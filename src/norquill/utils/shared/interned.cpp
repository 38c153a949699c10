// The interned strings of interned.h.
#include "shared/interned.h"

namespace nq {

// Holds the one string table and fills its null fields from the NQ_STRINGS list.
InternedStrings interned;

int interned_init() noexcept
{
// Static storage starts zeroed, so a null field means not yet created.
#define NQ_MAKE_STRING(name, text)                        \
    if (interned.name == nullptr) {                       \
        interned.name = PyUnicode_InternFromString(text); \
        if (interned.name == nullptr)                     \
            return -1;                                    \
    }
    NQ_STRINGS(NQ_MAKE_STRING)
#undef NQ_MAKE_STRING
    return 0;
}

}  // namespace nq
