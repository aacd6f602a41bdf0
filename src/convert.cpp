// Argument conversion with the package's fixed refusal texts, and the copy of
// matrices and results between R and the engine.
#include <cmath>
#include <limits>
#include <string>

#include "bridge.hpp"
#include "core/utils/format.hpp"
#include "core/utils/huge_pages.hpp"
#include "core/utils/parallelism.hpp"

namespace brevanta::r {

const char* rtype_name(SEXP x) noexcept {
    switch (TYPEOF(x)) {
    case NILSXP:
        return "Null";
    case SYMSXP:
        return "Symbol";
    case LISTSXP:
        return "Pairlist";
    case CLOSXP:
        return "Function";
    case ENVSXP:
        return "Environment";
    case PROMSXP:
        return "Promise";
    case LANGSXP:
        return "Language";
    case SPECIALSXP:
        return "Special";
    case BUILTINSXP:
        return "Builtin";
    case CHARSXP:
        return "Rstr";
    case LGLSXP:
        return "Logicals";
    case INTSXP:
        return "Integers";
    case REALSXP:
        return "Doubles";
    case CPLXSXP:
        return "Complexes";
    case STRSXP:
        return "Strings";
    case DOTSXP:
        return "Dot";
    case ANYSXP:
        return "Any";
    case VECSXP:
        return "List";
    case EXPRSXP:
        return "Expressions";
    case BCODESXP:
        return "Bytecode";
    case EXTPTRSXP:
        return "ExternalPtr";
    case WEAKREFSXP:
        return "WeakRef";
    case RAWSXP:
        return "Raw";
    case S4SXP:
        return "S4";
    default:
        return "Unknown";
    }
}

namespace {

[[noreturn]] void refuse(std::string text) { throw ConversionError(std::move(text)); }

// Length as the conversions see it: a single string element or a symbol
// counts as one value.
R_xlen_t value_length(SEXP x) noexcept {
    switch (TYPEOF(x)) {
    case CHARSXP:
    case SYMSXP:
        return 1;
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case STRSXP:
    case VECSXP:
    case EXPRSXP:
    case RAWSXP:
        return Rf_xlength(x);
    case NILSXP:
        return 0;
    default:
        return 1;
    }
}

// Reads from an R value under unwind protection: an ALTREP vector (a compact
// sequence, a memory-mapped or deferred vector) may allocate, and so raise,
// when its data or an element is asked for.
template <class Read> auto read_protected(Read&& read) {
    decltype(read()) value{};
    unwind_protect([&] {
        value = read();
        return R_NilValue;
    });
    return value;
}

int first_int(SEXP x) {
    return read_protected([&] { return INTEGER_ELT(x, 0); });
}
double first_double(SEXP x) {
    return read_protected([&] { return REAL_ELT(x, 0); });
}
int first_logical(SEXP x) {
    return read_protected([&] { return LOGICAL_ELT(x, 0); });
}
SEXP first_string(SEXP x) {
    return read_protected([&] { return STRING_ELT(x, 0); });
}

// R's missing value of the value's own type, for a value of length one.
bool is_na_scalar(SEXP x) {
    if (TYPEOF(x) == CHARSXP) return x == NA_STRING;
    if (Rf_xlength(x) != 1) return false;
    switch (TYPEOF(x)) {
    case LGLSXP:
        return first_logical(x) == NA_LOGICAL;
    case INTSXP:
        return first_int(x) == NA_INTEGER;
    case REALSXP:
        return R_IsNA(first_double(x));
    case CPLXSXP: {
        const Rcomplex c = read_protected([&] { return COMPLEX_ELT(x, 0); });
        return R_IsNA(c.r) || R_IsNA(c.i);
    }
    case STRSXP:
        return first_string(x) == NA_STRING;
    default:
        return false;
    }
}

// The matrix's dims, refused when they do not describe its length: R does not
// check the dims of an unserialised object, and a forged one would send every
// reader past the end of the data.
std::pair<std::size_t, std::size_t> checked_dims(SEXP x) {
    const int* dim = INTEGER(Rf_getAttrib(x, R_DimSymbol));
    const R_xlen_t len = Rf_xlength(x);
    const long long nrow = dim[0], ncol = dim[1];
    if (dim[0] == NA_INTEGER || dim[1] == NA_INTEGER || nrow < 0 || ncol < 0 ||
        nrow * ncol != static_cast<long long>(len))
        refuse("Matrix dimensions " + std::to_string(dim[0]) + " x " + std::to_string(dim[1]) +
               " do not match its length " + std::to_string(len));
    return {static_cast<std::size_t>(nrow), static_cast<std::size_t>(ncol)};
}

bool has_matrix_dim(SEXP x) noexcept {
    if (!Rf_isVector(x)) return false;
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    return TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2;
}

int whole_number(double v) {
    auto fail = [&](const char* reason) {
        refuse(std::string("Failed to convert a float to a whole number: ") + reason +
               ". Actual value received: " + format_shortest(v));
    };
    if (std::isinf(v)) fail(v > 0 ? "overflow" : "underflow");
    if (v == 0) return 0;
    if (std::isnan(v) || std::fpclassify(v) == FP_SUBNORMAL) fail("not a whole number");
    const double t = std::trunc(v);
    if (t < -2147483648.0) fail("underflow");
    if (t > 2147483647.0) fail("overflow");
    if (t != v) fail("not a whole number");
    return static_cast<int>(t);
}

}  // namespace

RMatrixView arg_matrix(SEXP x) {
    if (!has_matrix_dim(x)) refuse(std::string("Expected Matrix, got ") + rtype_name(x));
    if (TYPEOF(x) != REALSXP) refuse("Type mismatch");
    const auto [nrow, ncol] = checked_dims(x);
    return {read_protected([&] { return static_cast<const double*>(DATAPTR_RO(x)); }), nrow, ncol};
}

RIntMatrixView arg_int_matrix(SEXP x) {
    if (!has_matrix_dim(x)) refuse(std::string("Expected Matrix, got ") + rtype_name(x));
    if (TYPEOF(x) != INTSXP) refuse("Type mismatch");
    const auto [nrow, ncol] = checked_dims(x);
    return {read_protected([&] { return static_cast<const int*>(DATAPTR_RO(x)); }), nrow, ncol};
}

std::string arg_string(SEXP x) {
    const R_xlen_t len = value_length(x);
    if (len == 1 && is_na_scalar(x)) refuse("Must not be NA.");
    if (len == 0) refuse("Expected non zero length");
    if (len > 1) refuse(std::string("Expected Scalar, got ") + rtype_name(x));
    SEXP chars = nullptr;
    switch (TYPEOF(x)) {
    case STRSXP:
        chars = first_string(x);
        break;
    case CHARSXP:
        chars = x;
        break;
    case SYMSXP:
        chars = PRINTNAME(x);
        break;
    default:
        refuse(std::string("Expected Strings got ") + rtype_name(x));
    }
    return std::string(CHAR(chars), static_cast<std::size_t>(LENGTH(chars)));
}

int arg_int(SEXP x) {
    const R_xlen_t len = value_length(x);
    if (len == 0) refuse("Expected non zero length");
    if (len > 1) refuse(std::string("Expected Scalar, got ") + rtype_name(x));
    if (is_na_scalar(x)) refuse("Must not be NA.");
    if (TYPEOF(x) == INTSXP) return first_int(x);
    if (TYPEOF(x) == REALSXP) return whole_number(first_double(x));
    refuse(std::string("Expected Numeric, got ") + rtype_name(x));
}

double arg_double(SEXP x) {
    const R_xlen_t len = value_length(x);
    if (len == 0) refuse("Expected non zero length");
    if (len > 1) refuse(std::string("Expected Scalar, got ") + rtype_name(x));
    if (is_na_scalar(x)) refuse("Must not be NA.");
    if (TYPEOF(x) == REALSXP) return first_double(x);
    if (TYPEOF(x) == INTSXP) return static_cast<double>(first_int(x));
    refuse(std::string("Expected Numeric, got ") + rtype_name(x));
}

bool arg_logical(SEXP x) {
    if (value_length(x) == 1 && is_na_scalar(x)) refuse("Must not be NA.");
    if (TYPEOF(x) != LGLSXP) refuse(std::string("Expected Logicals got ") + rtype_name(x));
    const R_xlen_t len = Rf_xlength(x);
    if (len == 0) refuse("Expected non zero length");
    if (len > 1) refuse(std::string("Expected Scalar, got ") + rtype_name(x));
    return first_logical(x) != 0;
}

std::optional<int> arg_optional_int(SEXP x) {
    if (x == R_NilValue) return std::nullopt;
    return arg_int(x);
}

std::optional<double> arg_optional_double(SEXP x) {
    if (x == R_NilValue) return std::nullopt;
    return arg_double(x);
}

std::optional<std::string> arg_optional_string(SEXP x) {
    if (x == R_NilValue) return std::nullopt;
    return arg_string(x);
}

std::size_t arg_size(SEXP x, const char* name) {
    const int v = arg_int(x);
    if (v < 0) refuse(std::string(name) + " must not be negative");
    return static_cast<std::size_t>(v);
}

std::optional<std::size_t> arg_optional_size(SEXP x, const char* name) {
    if (x == R_NilValue) return std::nullopt;
    return arg_size(x, name);
}

OutputFlags arg_output_flags(SEXP sqrt, SEXP return_dist, SEXP verbose) {
    const bool root = arg_logical(sqrt);
    const bool with_dist = arg_logical(return_dist);
    return {root, with_dist, arg_logical(verbose)};
}

std::uint64_t arg_seed(SEXP x) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(arg_int(x))); }

template <Real T> RowMatrix<T> rmatrix_to_rows(RMatrixView m) {
    RowMatrix<T> out;
    out.nrows = m.nrow;
    out.ncols = m.ncol;
    // The rows become the index's stored rows (or a batch of queries), read
    // at random places: huge pages spare the walks, and the faults of the fill.
    assign_on_huge_pages(out.data, checked_mul(m.nrow, m.ncol), T(0));
    if (out.data.empty()) return out;
    // Blocks of rows, each copied in tiles of a few columns: a tile reads short
    // runs of its columns and writes one short stretch of every row, so both
    // sides stay in the first-level cache. Writing a block's rows a column at a
    // time instead would touch all of them for every value.
    constexpr std::size_t BLOCK = 64;
    constexpr std::size_t TILE = 16;
    const std::size_t blocks = (m.nrow + BLOCK - 1) / BLOCK;
    T* dst = out.data.data();
    parallel_for_each(blocks, [&](std::size_t b) {
        const std::size_t r0 = b * BLOCK;
        const std::size_t r1 = std::min(r0 + BLOCK, m.nrow);
        for (std::size_t j0 = 0; j0 < m.ncol; j0 += TILE) {
            const std::size_t j1 = std::min(j0 + TILE, m.ncol);
            for (std::size_t i = r0; i < r1; ++i) {
                T* row = dst + i * m.ncol;
                const double* src = m.data + i;
                for (std::size_t j = j0; j < j1; ++j) row[j] = static_cast<T>(src[j * m.nrow]);
            }
        }
    });
    return out;
}

// Rows per task of the result fill: each task writes a run of this many
// consecutive entries into every column, reading its rows' answers once.
constexpr std::size_t RESULT_ROW_BLOCK = 512;

template <Real T> SEXP knn_to_r_list(KnnResult<T>&& res, int k, bool sqrt) {
    const std::size_t nq = res.ids.size();
    const std::size_t kk = static_cast<std::size_t>(k < 0 ? 0 : k);
    ProtectScope protect;
    SEXP idx = protect([&] { return Rf_allocMatrix(INTSXP, static_cast<int>(nq), k); });
    int* iv = INTEGER(idx);
    double* dv = nullptr;
    SEXP dist = R_NilValue;
    if (res.dists) {
        dist = protect([&] { return Rf_allocMatrix(REALSXP, static_cast<int>(nq), k); });
        dv = REAL(dist);
    }
    if (kk > 0) {
        parallel_for_ranges(nq, RESULT_ROW_BLOCK, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                const auto& ids = res.ids[i];
                const std::size_t found = std::min(ids.size(), kk);
                for (std::size_t j = 0; j < found; ++j) iv[j * nq + i] = static_cast<int>(ids[j] + 1);
                for (std::size_t j = found; j < kk; ++j) iv[j * nq + i] = NA_INTEGER;
                if (!dv) continue;
                const auto& dists = (*res.dists)[i];
                const std::size_t scored = std::min(dists.size(), kk);
                for (std::size_t j = 0; j < scored; ++j) {
                    // Negative rounding (and -0) becomes 0. A NaN distance (a
                    // missing value on either side) reaches R as NaN: 0 would
                    // read as an exact match, and NA as a missing neighbour.
                    double d = static_cast<double>(dists[j]);
                    if (std::isnan(d))
                        d = R_NaN;
                    else if (!(d > 0))
                        d = 0;
                    dv[j * nq + i] = sqrt ? std::sqrt(d) : d;
                }
                for (std::size_t j = scored; j < kk; ++j) dv[j * nq + i] = R_PosInf;
            }
            // Each row's storage released here, by the workers: freed one row
            // at a time on the calling thread it took a tenth of a fast query.
            for (std::size_t i = b; i < e; ++i) {
                std::vector<std::size_t>().swap(res.ids[i]);
                if (res.dists) std::vector<T>().swap((*res.dists)[i]);
            }
        });
    }
    res = KnnResult<T>{};
    return r_named_list({{"idx", idx}, {"dist", dist}});
}

template <Real T> SEXP colmajor_to_r_matrix(const T* data, std::size_t nrow, std::size_t ncol) {
    if (nrow > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        ncol > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::bad_alloc();
    ProtectScope protect;
    SEXP out =
        protect([&] { return Rf_allocMatrix(REALSXP, static_cast<int>(nrow), static_cast<int>(ncol)); });
    double* dst = REAL(out);
    const std::size_t total = nrow * ncol;
    for (std::size_t i = 0; i < total; ++i) dst[i] = static_cast<double>(data[i]);
    return out;
}

SEXP r_int(int v) {
    return unwind_protect([&] { return Rf_ScalarInteger(v); });
}

SEXP r_string(std::string_view s) {
    return unwind_protect([&] {
        SEXP out = Rf_protect(Rf_allocVector(STRSXP, 1));
        SET_STRING_ELT(out, 0, Rf_mkCharLenCE(s.data(), static_cast<int>(s.size()), CE_UTF8));
        Rf_unprotect(1);
        return out;
    });
}

SEXP make_named_list(std::initializer_list<std::pair<const char*, SEXP>> items) {
    const auto n = static_cast<R_xlen_t>(items.size());
    SEXP list = Rf_protect(Rf_allocVector(VECSXP, n));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
    R_xlen_t i = 0;
    for (const auto& [name, value] : items) {
        SET_VECTOR_ELT(list, i, value);
        SET_STRING_ELT(names, i, Rf_mkCharCE(name, CE_UTF8));
        ++i;
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    Rf_unprotect(2);
    return list;
}

SEXP r_named_list(std::initializer_list<std::pair<const char*, SEXP>> items) {
    return unwind_protect([&] { return make_named_list(items); });
}

template RowMatrix<float> rmatrix_to_rows<float>(RMatrixView);
template RowMatrix<double> rmatrix_to_rows<double>(RMatrixView);
template SEXP knn_to_r_list<float>(KnnResult<float>&&, int, bool);
template SEXP knn_to_r_list<double>(KnnResult<double>&&, int, bool);
template SEXP colmajor_to_r_matrix<float>(const float*, std::size_t, std::size_t);
template SEXP colmajor_to_r_matrix<double>(const double*, std::size_t, std::size_t);

}  // namespace brevanta::r
