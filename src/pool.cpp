// The worker-pool routines: set and read the pool that builds and queries use.
#include "bridge.hpp"
#include "core/utils/parallelism.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_set_threads(SEXP n) {
    return routine_frame("rs_set_threads", [&] {
        set_pool_threads(arg_int(n));
        return R_NilValue;
    });
}

extern "C" SEXP wrap__rs_get_threads() {
    return routine_frame("rs_get_threads", [&] { return r_int(static_cast<int>(pool_threads())); });
}
