// Routines whose engines are not part of this build yet: registered with their
// full records so that R sees the whole interface, and refusing every call.
#include "bridge.hpp"

using namespace brevanta::r;

#define PENDING(name, ...)                                                                                   \
    extern "C" SEXP wrap__##name(__VA_ARGS__) {                                                              \
        return routine_frame(#name,                                                                          \
                             []() -> SEXP { throw brevanta::RoutineError(#name " is not available yet"); }); \
    }

PENDING(rs_nsg_build, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP)
PENDING(rs_nsg_query, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP)
PENDING(rs_nsg_self, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP)

#undef PENDING
