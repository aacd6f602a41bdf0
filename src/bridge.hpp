#pragma once
// The binding layer between R and the engine: the routine frame, argument
// conversion, results, and the unwind-protect helper. Only src/ includes R.
//
// R raises errors with longjmp, which skips C++ destructors. So every R call
// that can raise (allocation included) runs inside `unwind_protect`, which turns
// the jump into a C++ exception; the routine frame catches everything, leaves
// every C++ scope, and only then raises the R error or resumes the jump.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/handle.hpp"
#include "core/lib.hpp"
#include "core/utils/parallelism.hpp"
#include "core/utils/input.hpp"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

namespace brevanta::r {

// A jump of R's that unwind_protect caught; the frame resumes it.
struct RUnwind {
    SEXP token;
};

// The failure of one argument conversion; its text reaches R unchanged and it
// bypasses the failure report (nothing ran yet).
class ConversionError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

SEXP unwind_token();

template <class F> SEXP unwind_protect(F&& code) {
    SEXP token = unwind_token();
    std::jmp_buf jmpbuf;
    if (setjmp(jmpbuf)) throw RUnwind{token};
    SEXP res = R_UnwindProtect(
        [](void* data) -> SEXP { return (*static_cast<std::remove_reference_t<F>*>(data))(); }, &code,
        [](void* buf, Rboolean jump) {
            if (jump == TRUE) std::longjmp(*static_cast<std::jmp_buf*>(buf), 1);
        },
        &jmpbuf, token);
    SETCAR(token, R_NilValue);
    return res;
}

// Counts the objects it protected and unprotects them when it goes out of
// scope, on every path.
class ProtectScope {
public:
    ProtectScope() = default;
    ProtectScope(const ProtectScope&) = delete;
    ProtectScope& operator=(const ProtectScope&) = delete;
    ~ProtectScope() {
        if (n_) Rf_unprotect(n_);
    }
    // Runs an allocating R call under unwind protection and protects its result.
    template <class F> SEXP operator()(F&& alloc) {
        SEXP x = unwind_protect([&] { return Rf_protect(alloc()); });
        ++n_;
        return x;
    }

private:
    int n_ = 0;
};

// ---- The routine frame -------------------------------------------------------

// Copies the texts, one after another, into the process-wide error buffer
// (fixed storage: nothing here can fail).
void set_error_text(const char* text, const char* more = "", const char* end = "") noexcept;
[[noreturn]] void raise_error_text();
// Raises again what stopped watched work, as R raised it: its interrupt, as if
// the user's Ctrl-C had reached R directly, or the error of an expired time
// limit.
void raise_stop();
void report_failure(const char* routine, const char* what) noexcept;
void set_panicked(const char* routine) noexcept;

// Converts the arguments and runs the body (both inside `body`), turning every
// failure into an R error once all C++ scopes are gone.
template <class Body> SEXP routine_frame(const char* routine, Body&& body) noexcept {
    SEXP result = R_NilValue;
    SEXP unwind = nullptr;
    bool failed = false;
    bool interrupted = false;
    try {
        result = body();
    } catch (const RUnwind& u) {
        unwind = u.token;
    } catch (const Interrupted&) {
        interrupted = true;
    } catch (const ConversionError& e) {
        failed = true;
        set_error_text(e.what());
    } catch (const std::bad_alloc&) {
        failed = true;
        report_failure(routine, "memory allocation failed");
        set_error_text("Not enough memory to complete ", routine, ".");
    } catch (const std::length_error&) {
        // A vector asked to grow past what it can address: a request too large
        // for memory, like any other.
        failed = true;
        report_failure(routine, "memory allocation failed");
        set_error_text("Not enough memory to complete ", routine, ".");
    } catch (const std::exception& e) {
        failed = true;
        report_failure(routine, e.what());
        if (*e.what())
            set_error_text(e.what());
        else
            set_panicked(routine);
    } catch (...) {
        failed = true;
        report_failure(routine, "");
        set_panicked(routine);
    }
    if (unwind) R_ContinueUnwind(unwind);
    if (interrupted) raise_stop();
    if (failed) raise_error_text();
    return result;
}

// ---- Argument conversion -----------------------------------------------------

const char* rtype_name(SEXP x) noexcept;

struct RMatrixView {
    const double* data;
    std::size_t nrow, ncol;
};
struct RIntMatrixView {
    const int* data;
    std::size_t nrow, ncol;
};

RMatrixView arg_matrix(SEXP x);
RIntMatrixView arg_int_matrix(SEXP x);
std::string arg_string(SEXP x);
int arg_int(SEXP x);
double arg_double(SEXP x);
bool arg_logical(SEXP x);
std::optional<int> arg_optional_int(SEXP x);
std::optional<double> arg_optional_double(SEXP x);
std::optional<std::string> arg_optional_string(SEXP x);

// A size (k, m, r, ef_search, ...): an integer, refused when negative with
// "<name> must not be negative".
std::size_t arg_size(SEXP x, const char* name);
std::optional<std::size_t> arg_optional_size(SEXP x, const char* name);
// A seed: an integer widened with its sign, never refused for its value.
std::uint64_t arg_seed(SEXP x);

// The index a handle holds, borrowed for the call.
const AnnIndex& arg_index(SEXP x);

// ---- Matrices and results ----------------------------------------------------

// R's column-major doubles into a row-major matrix of T (parallel over rows on
// the default pool).
template <Real T> RowMatrix<T> rmatrix_to_rows(RMatrixView m);

template <Real T> SEXP knn_to_r_list(KnnResult<T>&& res, int k, bool sqrt);

// A column-major matrix of T into an R double matrix.
template <Real T> SEXP colmajor_to_r_matrix(const T* data, std::size_t nrow, std::size_t ncol);

SEXP r_int(int v);
SEXP r_string(std::string_view s);
SEXP r_named_list(std::initializer_list<std::pair<const char*, SEXP>> items);
// The same list without unwind protection, for code already inside one.
SEXP make_named_list(std::initializer_list<std::pair<const char*, SEXP>> items);

// ---- The index handle --------------------------------------------------------

SEXP wrap_ann_index(AnnIndex&& index);

// ---- The shape every index kind's routines share -----------------------------

// The three logical arguments that close every query and self-query routine.
struct OutputFlags {
    bool sqrt;
    bool return_dist;
    bool verbose;
};
OutputFlags arg_output_flags(SEXP sqrt, SEXP return_dist, SEXP verbose);

// A build routine's last steps: the row-major copy in the chosen precision,
// then `build(rows)` inside the worker pool, wrapped in a new handle.
template <template <class> class Record, class Build>
SEXP build_index(RMatrixView m, Precision p, Build&& build) {
    auto in_precision = [&]<Real T>() {
        RowMatrix<T> rows = rmatrix_to_rows<T>(m);
        return AnnIndex(PerPrecision<Record>(run_in_pool([&] { return build(std::move(rows)); })));
    };
    return wrap_ann_index(p == Precision::Double ? in_precision.template operator()<double>()
                                                 : in_precision.template operator()<float>());
}

// A query routine's last steps: the kind check before anything is copied, the
// queries in the index's precision, `search(index, rows)` inside the pool, and
// the result list.
template <template <class> class Record, class Search>
SEXP query_index(const AnnIndex& handle, std::string_view kind, RMatrixView m, std::size_t k,
                 OutputFlags flags, Search&& search) {
    return std::visit(
        [&]<Real T>(const Record<T>& ix) {
            RowMatrix<T> rows = rmatrix_to_rows<T>(m);
            KnnResult<T> res = run_in_pool([&] { return search(ix, std::move(rows)); });
            return knn_to_r_list(std::move(res), static_cast<int>(k), flags.sqrt);
        },
        expect_kind<PerPrecision<Record>>(handle, kind));
}

// A self-query routine's last steps: the kind check, `search(index)` inside
// the pool, and the result list.
template <template <class> class Record, class Search>
SEXP self_query_index(const AnnIndex& handle, std::string_view kind, std::size_t k, OutputFlags flags,
                      Search&& search) {
    return std::visit(
        [&]<Real T>(const Record<T>& ix) {
            KnnResult<T> res = run_in_pool([&] { return search(ix); });
            return knn_to_r_list(std::move(res), static_cast<int>(k), flags.sqrt);
        },
        expect_kind<PerPrecision<Record>>(handle, kind));
}

}  // namespace brevanta::r
