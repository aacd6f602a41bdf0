// The NSG index routines: build, query, self-query.
#include "bridge.hpp"
#include "core/cpu/nsg.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_nsg_build(SEXP data, SEXP metric, SEXP r, SEXP l_build, SEXP c, SEXP knn_k,
                                   SEXP seed, SEXP precision, SEXP verbose) {
    return routine_frame("rs_nsg_build", [&] {
        const RMatrixView m = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        // Every NSG build parameter is required. None is optional, and unlike the NN-Descent build
        // none is checked for zero at this level.
        const std::size_t degree = arg_size(r, "r");
        const std::size_t width = arg_size(l_build, "l_build");
        const std::size_t pool = arg_size(c, "c");
        const std::size_t knn = arg_size(knn_k, "knn_k");
        const std::uint64_t s = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        const bool v = arg_logical(verbose);
        // The lambda is instantiated for the element type chosen by p.
        return build_index<NsgIndex>(m, p, [&]<Real T>(RowMatrix<T> rows) {
            // build_nsg_index takes the sizes first, in R order (r, l_build, c, knn_k), and then
            // metric, seed and verbose, which differs from the R argument order.
            return build_nsg_index<T>(std::move(rows), degree, width, pool, knn, metric_text, s, v);
        });
    });
}

extern "C" SEXP wrap__rs_nsg_query(SEXP ptr, SEXP data, SEXP k, SEXP ef_search, SEXP sqrt, SEXP return_dist,
                                   SEXP verbose) {
    return routine_frame("rs_nsg_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        // A NULL ef_search gives nullopt, which leaves the search width to query_nsg_index.
        const std::optional<std::size_t> ef = arg_optional_size(ef_search, "ef_search");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return query_index<NsgIndex>(handle, "nsg", m, kk, out, [&](const auto& ix, auto rows) {
            // The square-root flag is not forwarded here. It stays with query_index through out.
            return query_nsg_index(ix, std::move(rows), kk, ef, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_nsg_self(SEXP ptr, SEXP k, SEXP ef_search, SEXP sqrt, SEXP return_dist,
                                  SEXP verbose) {
    return routine_frame("rs_nsg_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> ef = arg_optional_size(ef_search, "ef_search");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // The self-query runs over the index's own points, so no data matrix is read.
        return self_query_index<NsgIndex>(handle, "nsg", kk, out, [&](const auto& ix) {
            return query_nsg_self(ix, kk, ef, out.return_dist, out.verbose);
        });
    });
}
