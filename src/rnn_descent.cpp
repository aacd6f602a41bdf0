// The relative NN-Descent index routines: build, query, self-query.
#include "bridge.hpp"
#include "core/cpu/rnn_descent.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_rnndescent_build(SEXP data, SEXP metric, SEXP s, SEXP r, SEXP t1, SEXP t2,
                                          SEXP n_trees, SEXP seed, SEXP precision, SEXP verbose) {
    return routine_frame("rs_rnndescent_build", [&] {
        const RMatrixView m = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        // params starts default-constructed, and only s, r, t1 and t2 are overwritten from R. Any
        // other field keeps its default.
        RnnDescentParams params;
        params.s = arg_size(s, "s");
        params.r = arg_size(r, "r");
        params.t1 = arg_size(t1, "t1");
        params.t2 = arg_size(t2, "t2");
        // n_trees is optional and is not checked for zero here, unlike in the NN-Descent build.
        const std::optional<std::size_t> trees = arg_optional_size(n_trees, "n_trees");
        const std::uint64_t sd = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        const bool loud = arg_logical(verbose);
        return build_index<RnnDescentIndex>(m, p, [&]<Real T>(RowMatrix<T> rows) {
            // params is captured by reference and handed to the typed build unchanged.
            return build_rnn_descent_index<T>(std::move(rows), metric_text, params, trees, sd, loud);
        });
    });
}

extern "C" SEXP wrap__rs_rnndescent_query(SEXP ptr, SEXP data, SEXP k, SEXP ef_search, SEXP k_search,
                                          SEXP sqrt, SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_rnndescent_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        // ef_search and k_search are independent optionals: either may be NULL while the other is
        // set, and each nullopt leaves that width to the engine.
        const std::optional<std::size_t> ef = arg_optional_size(ef_search, "ef_search");
        const std::optional<std::size_t> ks = arg_optional_size(k_search, "k_search");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return query_index<RnnDescentIndex>(handle, "rnndescent", m, kk, out, [&](const auto& ix, auto rows) {
            // Both optional widths go to query_rnn_descent_index, while the square-root flag stays
            // with query_index.
            return query_rnn_descent_index(ix, std::move(rows), kk, ef, ks, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_rnndescent_self(SEXP ptr, SEXP k, SEXP ef_search, SEXP k_search, SEXP sqrt,
                                         SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_rnndescent_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> ef = arg_optional_size(ef_search, "ef_search");
        const std::optional<std::size_t> ks = arg_optional_size(k_search, "k_search");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // The self-query takes the same two optional widths as the query routine, but no query
        // rows.
        return self_query_index<RnnDescentIndex>(handle, "rnndescent", kk, out, [&](const auto& ix) {
            return rnn_descent_query_self(ix, kk, ef, ks, out.return_dist, out.verbose);
        });
    });
}
