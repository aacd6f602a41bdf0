// The synthetic data routines: the four generators and query subsampling.
// They run on R's thread and never read the pool slot: their results depend
// only on their arguments.
#include <climits>

#include "bridge.hpp"
#include "core/synthetic/synthetic.hpp"

using namespace brevanta;
using namespace brevanta::r;

namespace {

// list(data = n x dim double matrix, labels = 1-based integers).
SEXP synthetic_to_list(SyntheticData&& generated) {
    // There is one label per generated row, so the label count is the row count n.
    const std::size_t n = generated.labels.size();
    // An R integer vector holds int entries, so more than INT_MAX labels are refused with
    // std::bad_alloc before anything is allocated.
    if (n > static_cast<std::size_t>(INT_MAX)) throw std::bad_alloc();
    ProtectScope protect;
    // The matrix is created before the scope protects it. No other R allocation happens between
    // creation and protection.
    SEXP data = colmajor_to_r_matrix(generated.data.data.data(), generated.data.nrows, generated.data.ncols);
    protect([&] { return data; });
    // Once R holds the matrix, the C++ values are released, so both copies are not held while the
    // labels are allocated.
    generated.data = ColumnMatrix{};
    SEXP labels = protect([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n)); });
    int* out = INTEGER(labels);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<int>(static_cast<std::uint32_t>(generated.labels[i])) + 1;
    return r_named_list({{"data", data}, {"labels", labels}});
}

}  // namespace

extern "C" SEXP wrap__rs_data_clustered(SEXP n, SEXP dim, SEXP n_clusters, SEXP seed) {
    return routine_frame("rs_data_clustered", [&] {
        const std::size_t rows = arg_size(n, "n");
        const std::size_t cols = arg_size(dim, "dim");
        const std::size_t k = arg_size(n_clusters, "n_clusters");
        const std::uint64_t s = arg_seed(seed);
        // Only the generator runs inside run_interruptible. The conversion to R objects happens
        // afterwards, in this routine.
        return synthetic_to_list(run_interruptible([&] { return synth_clustered(rows, cols, k, s); }));
    });
}

extern "C" SEXP wrap__rs_data_correlated(SEXP n, SEXP dim, SEXP n_clusters, SEXP cor_strength, SEXP seed) {
    return routine_frame("rs_data_correlated", [&] {
        const std::size_t rows = arg_size(n, "n");
        const std::size_t cols = arg_size(dim, "dim");
        const std::size_t k = arg_size(n_clusters, "n_clusters");
        // cor_strength is passed on as a double with no range check at this level.
        const double strength = arg_double(cor_strength);
        const std::uint64_t s = arg_seed(seed);
        return synthetic_to_list(
            run_interruptible([&] { return synth_correlated(rows, cols, k, strength, s); }));
    });
}

extern "C" SEXP wrap__rs_data_low_rank(SEXP n, SEXP dim, SEXP intrinsic_dim, SEXP n_clusters, SEXP seed) {
    return routine_frame("rs_data_low_rank", [&] {
        const std::size_t rows = arg_size(n, "n");
        const std::size_t cols = arg_size(dim, "dim");
        // intrinsic_dim is read like the other sizes and passed next to dim, with no check here
        // that it is at most dim.
        const std::size_t intrinsic = arg_size(intrinsic_dim, "intrinsic_dim");
        const std::size_t k = arg_size(n_clusters, "n_clusters");
        const std::uint64_t s = arg_seed(seed);
        return synthetic_to_list(
            run_interruptible([&] { return synth_low_rank(rows, cols, intrinsic, k, s); }));
    });
}

extern "C" SEXP wrap__rs_data_cell_embeddings(SEXP n, SEXP dim, SEXP n_clusters, SEXP seed) {
    return routine_frame("rs_data_cell_embeddings", [&] {
        const std::size_t rows = arg_size(n, "n");
        const std::size_t cols = arg_size(dim, "dim");
        const std::size_t k = arg_size(n_clusters, "n_clusters");
        const std::uint64_t s = arg_seed(seed);
        return synthetic_to_list(run_interruptible([&] { return synth_cell_embeddings(rows, cols, k, s); }));
    });
}

extern "C" SEXP wrap__rs_subsample_queries(SEXP x, SEXP n, SEXP seed) {
    return routine_frame("rs_subsample_queries", [&] {
        const RMatrixView m = arg_matrix(x);
        // A negative n, widened with its sign, exceeds every row count: all rows.
        const auto count = static_cast<std::uint64_t>(static_cast<std::int64_t>(arg_int(n)));
        const std::uint64_t s = arg_seed(seed);
        // The R matrix's column-major values are read in place through the view. The result is
        // also column-major and is copied into a new R matrix.
        const ColumnMatrix out = synth_query_subsample(m.data, m.nrow, m.ncol, count, s);
        return colmajor_to_r_matrix(out.data.data(), out.nrows, out.ncols);
    });
}
