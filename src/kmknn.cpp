// The kMkNN index routines: build, query, self-query.
#include "core/cpu/kmknn.hpp"
#include "bridge.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_kmknn_build(SEXP data, SEXP metric, SEXP nlist, SEXP kmeans_iters,
                                     SEXP kmeans_balanced, SEXP seed, SEXP precision, SEXP verbose) {
    return routine_frame("rs_kmknn_build", [&] {
        const RMatrixView x = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        // nlist and kmeans_iters are declared Nullable in the routine's record, so they are read
        // as optional sizes rather than required ones; the text passed with each is its R argument
        // name.
        const std::optional<std::size_t> cells = arg_optional_size(nlist, "nlist");
        const std::optional<std::size_t> iters = arg_optional_size(kmeans_iters, "kmeans_iters");
        const bool balanced = arg_logical(kmeans_balanced);
        const std::uint64_t s = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        const bool talk = arg_logical(verbose);
        // The k-means settings are resolved once, before the precision branch, so every element
        // type the builder is called with gets the same params.
        const std::optional<KmeansParams> params = kmeans_options(iters, balanced);
        return build_index<KmknnIndex>(x, p, [&]<Real T>(RowMatrix<T> rows) {
            return kmknn_build<T>(std::move(rows), metric_text, cells, params, s, talk);
        });
    });
}

// Takes its six arguments by position, in the order of the ARGS(rs_kmknn_query, ...) record, whose
// count VISIBLE checks at compile time against this signature.
extern "C" SEXP wrap__rs_kmknn_query(SEXP ptr, SEXP data, SEXP k, SEXP sqrt, SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_kmknn_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // Only return_dist and verbose reach query_kmknn_index; the whole of out, sqrt included,
        // is handed to query_index alone.
        return query_index<KmknnIndex>(handle, "kmknn", m, kk, out, [&](const auto& ix, auto rows) {
            return query_kmknn_index(ix, std::move(rows), kk, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_kmknn_self(SEXP ptr, SEXP k, SEXP sqrt, SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_kmknn_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // There is no data argument: the lambda receives only the index, so the self-query runs on
        // what the index already holds.
        return self_query_index<KmknnIndex>(handle, "kmknn", kk, out, [&](const auto& ix) {
            return kmknn_query_self(ix, kk, out.return_dist, out.verbose);
        });
    });
}
