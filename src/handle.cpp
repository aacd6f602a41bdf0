// The index handle in R: an external pointer owning one AnnIndex, its checks,
// its finaliser, and the routines that work on any index.
#include <unordered_set>

#include "bridge.hpp"
#include "core/persist/bundle.hpp"

namespace brevanta::r {

namespace {

constexpr const char* HANDLE_TAG = "brevanta::handle::AnnIndex";

struct HandleCell {
    AnnIndex index;
};

// Live cells: an external pointer whose address is not among them was not
// made here (or is stale) and is refused without being read.
std::unordered_set<const void*>& live_cells() {
    static std::unordered_set<const void*> cells;
    return cells;
}

void finalize_ann_handle(SEXP ptr) {
    void* addr = R_ExternalPtrAddr(ptr);
    if (!addr) return;
    R_SetExternalPtrTag(ptr, R_NilValue);
    live_cells().erase(addr);
    delete static_cast<HandleCell*>(addr);
    R_ClearExternalPtr(ptr);
}

}  // namespace

SEXP wrap_ann_index(AnnIndex&& index) {
    auto cell = std::make_unique<HandleCell>(HandleCell{std::move(index)});
    // The R objects first, the pointer empty and its finaliser set: a failure
    // up to here leaves nothing registered and a finaliser with nothing to do.
    ProtectScope protect;
    SEXP tag = protect([] { return Rf_mkString(HANDLE_TAG); });
    SEXP ptr = protect([&] { return R_MakeExternalPtr(nullptr, tag, R_NilValue); });
    unwind_protect([&] {
        R_RegisterCFinalizerEx(ptr, finalize_ann_handle, TRUE);
        return R_NilValue;
    });
    // Registered only once the handle is complete; if registering fails, the
    // cell is freed here and the pointer stays empty.
    live_cells().insert(cell.get());
    R_SetExternalPtrAddr(ptr, cell.release());
    return ptr;
}

const AnnIndex& arg_index(SEXP x) {
    if (TYPEOF(x) != EXTPTRSXP)
        throw ConversionError(std::string("Expected ExternalPtr got ") + rtype_name(x));
    void* addr = R_ExternalPtrAddr(x);
    if (!addr) throw ConversionError("expected non-null pointer in externalptr, instead ExternalPtr");
    if (!live_cells().contains(addr))
        throw ConversionError(std::string("Incorrect external pointer type ") + HANDLE_TAG);
    return static_cast<const HandleCell*>(addr)->index;
}

}  // namespace brevanta::r

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_ann_info(SEXP ptr) {
    return routine_frame("rs_ann_info", [&] {
        const AnnIndex& index = arg_index(ptr);
        const auto [n, dim] = ann_index_shape(index);
        ProtectScope protect;
        SEXP algo = protect([&] { return Rf_mkString(kind_name(index).data()); });
        SEXP precision = protect(
            [&] { return Rf_mkString(precision_of(index) == Precision::Double ? "double" : "float"); });
        SEXP rn = protect([&] { return Rf_ScalarInteger(static_cast<int>(n)); });
        SEXP rdim = protect([&] { return Rf_ScalarInteger(static_cast<int>(dim)); });
        return r_named_list({{"algo", algo}, {"precision", precision}, {"n", rn}, {"dim", rdim}});
    });
}

extern "C" SEXP wrap__rs_ann_save(SEXP ptr, SEXP dir) {
    return routine_frame("rs_ann_save", [&] {
        const AnnIndex& index = arg_index(ptr);
        const std::string path = arg_string(dir);
        run_interruptible([&] { save_index_bundle(index, path); });
        return R_NilValue;
    });
}

extern "C" SEXP wrap__rs_ann_load(SEXP dir, SEXP algo) {
    return routine_frame("rs_ann_load", [&] {
        const std::string path = arg_string(dir);
        const std::string kind = arg_string(algo);
        return wrap_ann_index(run_interruptible([&] { return load_index_bundle(kind, path); }));
    });
}
