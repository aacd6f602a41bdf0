// The Annoy forest routines: build, query, self-query.
#include "core/cpu/annoy.hpp"
#include "bridge.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_annoy_build(SEXP data, SEXP metric, SEXP n_trees, SEXP seed, SEXP precision) {
    // Every conversion and the build run inside the frame, so a refused argument reaches R with
    // its own text, and nothing is raised until every C++ scope has ended.
    return routine_frame("rs_annoy_build", [&] {
        const RMatrixView x = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        const std::size_t trees = arg_size(n_trees, "n_trees");
        // The integer is widened with its sign, so a negative seed is accepted rather than
        // refused.
        const std::uint64_t s = arg_seed(seed);
        // Only Precision::Double builds in double; any other precision builds in float.
        const Precision p = parse_precision(arg_string(precision));
        return build_index<AnnoyIndex>(x, p, [&]<Real T>(RowMatrix<T> rows) {
            // An unknown metric text warns and falls back to squared Euclidean distance, while
            // Manhattan is refused.
            return annoy_build<T>(std::move(rows), metric_text, trees, s);
        });
    });
}

extern "C" SEXP wrap__rs_annoy_query(SEXP ptr, SEXP data, SEXP k, SEXP search_budget, SEXP sqrt,
                                     SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_annoy_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        // NULL gives no budget, and a negative value is refused with "search_budget must not be
        // negative".
        const std::optional<std::size_t> budget = arg_optional_size(search_budget, "search_budget");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // The handle's kind is checked before the queries are copied, and the queries take the
        // index's precision.
        return query_index<AnnoyIndex>(handle, "annoy", m, kk, out, [&](const auto& ix, auto rows) {
            return query_annoy_index(std::move(rows), ix, kk, budget, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_annoy_self(SEXP ptr, SEXP k, SEXP search_budget, SEXP sqrt, SEXP return_dist,
                                    SEXP verbose) {
    return routine_frame("rs_annoy_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> budget = arg_optional_size(search_budget, "search_budget");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return self_query_index<AnnoyIndex>(handle, "annoy", kk, out, [&](const auto& ix) {
            // Row i of the result belongs to caller row i, and kk counts the row itself.
            return annoy_query_self(ix, kk, budget, out.return_dist, out.verbose);
        });
    });
}
