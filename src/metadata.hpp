#pragma once
// The records that describe every .Call routine: what R registers, what the
// metadata routines return, and what the wrapper generator writes out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

namespace brevanta::r {

struct ArgMetadata {
    const char* name;
    const char* arg_type;
    const char* default_value = nullptr;  // an R expression, or none
};

struct FunctionMetadata {
    const char* doc;
    const char* native_name;
    const char* mod_name;
    const char* r_name;
    const char* c_name;
    std::vector<ArgMetadata> args;
    const char* return_type;
    DL_FUNC entry;
    bool hidden;
    std::optional<bool> invisible;
};

struct ImplMetadata {
    const char* doc;
    const char* name;
    std::vector<FunctionMetadata> methods;
};

struct Metadata {
    const char* name = "";
    std::vector<FunctionMetadata> functions;
    std::vector<ImplMetadata> impls;
};

// The 17 module records and the top-level record that merges them.
Metadata get_brevanta_metadata();

// The documentation text of a visible routine (roxygen, without comment marks).
const char* routine_doc(std::string_view routine);

// The R source of the wrapper functions of a record's visible routines.
std::string generate_wrapper_source(const Metadata& meta, bool use_symbols, std::string_view package_name);

}  // namespace brevanta::r
