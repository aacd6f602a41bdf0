// The kd forest routines: build, query, self-query.
#include "bridge.hpp"
#include "core/cpu/kd_forest.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_kdtree_build(SEXP data, SEXP metric, SEXP n_trees, SEXP seed, SEXP precision) {
    return routine_frame("rs_kdtree_build", [&] {
        const RMatrixView m = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        // n_trees is required and must convert as a size, unlike search_budget in the query
        // routines, which accepts NULL.
        const std::size_t trees = arg_size(n_trees, "n_trees");
        const std::uint64_t s = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        // The lambda moves rows of type T into kd_forest_build with the metric text, tree count
        // and seed; this build takes no verbose flag.
        return build_index<KdTreeIndex>(m, p, [&]<Real T>(RowMatrix<T> rows) {
            return kd_forest_build<T>(std::move(rows), metric_text, trees, s);
        });
    });
}

extern "C" SEXP wrap__rs_kdtree_query(SEXP ptr, SEXP data, SEXP k, SEXP search_budget, SEXP sqrt,
                                      SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_kdtree_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        // A NULL search_budget becomes an empty optional, which query_kd_forest_index receives
        // unchanged.
        const std::optional<std::size_t> budget = arg_optional_size(search_budget, "search_budget");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // sqrt reaches only query_index through out; the core call gets kk, budget, return_dist
        // and verbose.
        return query_index<KdTreeIndex>(handle, "kdtree", m, kk, out, [&](const auto& ix, auto rows) {
            return query_kd_forest_index(ix, std::move(rows), kk, budget, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_kdtree_self(SEXP ptr, SEXP k, SEXP search_budget, SEXP sqrt, SEXP return_dist,
                                     SEXP verbose) {
    return routine_frame("rs_kdtree_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> budget = arg_optional_size(search_budget, "search_budget");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // Self-queries convert no data matrix and pass the same optional budget to
        // kd_forest_query_self.
        return self_query_index<KdTreeIndex>(handle, "kdtree", kk, out, [&](const auto& ix) {
            return kd_forest_query_self(ix, kk, budget, out.return_dist, out.verbose);
        });
    });
}
