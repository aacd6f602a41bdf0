// The IVF index routines: build, query, self-query.
#include "core/cpu/ivf.hpp"
#include "bridge.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_ivf_build(SEXP data, SEXP metric, SEXP nlist, SEXP kmeans_iters,
                                   SEXP kmeans_balanced, SEXP seed, SEXP precision, SEXP verbose) {
    return routine_frame("rs_ivf_build", [&] {
        const RMatrixView x = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        // nlist and kmeans_iters may be NULL: arg_optional_size turns NULL into an empty optional.
        // cells is passed to ivf_build as it is.
        const std::optional<std::size_t> cells = arg_optional_size(nlist, "nlist");
        const std::optional<std::size_t> iters = arg_optional_size(kmeans_iters, "kmeans_iters");
        const bool balanced = arg_logical(kmeans_balanced);
        const std::uint64_t s = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        const bool talk = arg_logical(verbose);
        // kmeans_options folds the iteration count and the balancing flag into one optional
        // KmeansParams, so ivf_build receives both k-means settings together.
        const std::optional<KmeansParams> params = kmeans_options(iters, balanced);
        return build_index<IvfIndex>(x, p, [&]<Real T>(RowMatrix<T> rows) {
            // Rows of type T are moved into ivf_build together with the cell count, the k-means
            // settings, the metric, the seed and the verbose flag.
            return ivf_build<T>(std::move(rows), cells, params, metric_text, s, talk);
        });
    });
}

extern "C" SEXP wrap__rs_ivf_query(SEXP ptr, SEXP data, SEXP k, SEXP nprobe, SEXP sqrt, SEXP return_dist,
                                   SEXP verbose) {
    return routine_frame("rs_ivf_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        // nprobe may be NULL, which gives an empty optional that query_ivf_index receives
        // unchanged.
        const std::optional<std::size_t> probes = arg_optional_size(nprobe, "nprobe");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return query_index<IvfIndex>(handle, "ivf", m, kk, out, [&](const auto& ix, auto rows) {
            return query_ivf_index(ix, std::move(rows), kk, probes, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_ivf_self(SEXP ptr, SEXP k, SEXP nprobe, SEXP sqrt, SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_ivf_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> probes = arg_optional_size(nprobe, "nprobe");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // Self-queries use ivf_query_self with the same optional probe count, and no data matrix
        // is converted.
        return self_query_index<IvfIndex>(handle, "ivf", kk, out, [&](const auto& ix) {
            return ivf_query_self(ix, kk, probes, out.return_dist, out.verbose);
        });
    });
}
