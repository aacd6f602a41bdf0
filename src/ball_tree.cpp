// The ball tree routines: build, query, self-query.
#include "core/cpu/ball_tree.hpp"
#include "bridge.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_balltree_build(SEXP data, SEXP metric, SEXP seed, SEXP precision) {
    return routine_frame("rs_balltree_build", [&] {
        const RMatrixView m = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        // Besides the seed, only the metric text reaches this build; unlike the forest build, it
        // takes no tree count.
        const std::uint64_t s = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        // R's column-major doubles are copied into row-major rows of the chosen precision before
        // the build runs in the worker pool.
        return build_index<BallTreeIndex>(m, p, [&]<Real T>(RowMatrix<T> rows) {
            return ball_tree_build<T>(std::move(rows), metric_text, s);
        });
    });
}

extern "C" SEXP wrap__rs_balltree_query(SEXP ptr, SEXP data, SEXP k, SEXP search_budget, SEXP sqrt,
                                        SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_balltree_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> budget = arg_optional_size(search_budget, "search_budget");
        // The sqrt flag never reaches the search: knn_to_r_list roots each distance only after
        // negatives and -0 have become 0.
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return query_index<BallTreeIndex>(handle, "balltree", m, kk, out, [&](const auto& ix, auto rows) {
            // This call takes the index first and the rows second, the reverse of
            // query_annoy_index.
            return query_ball_tree_index(ix, std::move(rows), kk, budget, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_balltree_self(SEXP ptr, SEXP k, SEXP search_budget, SEXP sqrt, SEXP return_dist,
                                       SEXP verbose) {
    return routine_frame("rs_balltree_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> budget = arg_optional_size(search_budget, "search_budget");
        // The three flags are converted before the kind check, so a bad flag is reported even
        // against an index of another kind.
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return self_query_index<BallTreeIndex>(handle, "balltree", kk, out, [&](const auto& ix) {
            // k is cast to int for the result matrices, and a row with fewer than k neighbours is
            // padded with NA ids and Inf distances.
            return ball_tree_query_self(ix, kk, budget, out.return_dist, out.verbose);
        });
    });
}
