// The module's one state record; see state.h.
#include "shared/state.h"

namespace nq {

ModuleState state;

}  // namespace nq
