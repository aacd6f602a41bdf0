// The HNSW index routines: build, query, self-query.
#include "core/cpu/hnsw.hpp"
#include "bridge.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_hnsw_build(SEXP data, SEXP metric, SEXP m, SEXP ef_construction, SEXP seed,
                                    SEXP precision, SEXP verbose) {
    return routine_frame("rs_hnsw_build", [&] {
        const RMatrixView x = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        // Build options are collected in an HnswParams first. m and ef_construction must convert
        // as sizes and seed goes through arg_seed, all before build_hnsw_index runs.
        HnswParams params;
        params.m = arg_size(m, "m");
        params.ef_construction = arg_size(ef_construction, "ef_construction");
        params.seed = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        const bool talk = arg_logical(verbose);
        // The lambda captures params, metric_text and talk by reference; build_index calls it with
        // rows of type T, which are moved into the builder.
        return build_index<HnswIndex>(x, p, [&]<Real T>(RowMatrix<T> rows) {
            return build_hnsw_index<T>(std::move(rows), metric_text, params, talk);
        });
    });
}

extern "C" SEXP wrap__rs_hnsw_query(SEXP ptr, SEXP data, SEXP k, SEXP ef_search, SEXP sqrt, SEXP return_dist,
                                    SEXP verbose) {
    return routine_frame("rs_hnsw_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        // ef_search is required and converted with arg_size, unlike the graph kinds whose
        // documented ef_search may be NULL.
        const std::size_t ef = arg_size(ef_search, "ef_search");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // As with the other kinds, sqrt stays in out for query_index, and the core call receives
        // kk, ef, return_dist and verbose.
        return query_index<HnswIndex>(handle, "hnsw", m, kk, out, [&](const auto& ix, auto rows) {
            return query_hnsw_index(ix, std::move(rows), kk, ef, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_hnsw_self(SEXP ptr, SEXP k, SEXP ef_search, SEXP sqrt, SEXP return_dist,
                                   SEXP verbose) {
    return routine_frame("rs_hnsw_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        // Self-queries take the same required ef_search, but no data matrix.
        const std::size_t ef = arg_size(ef_search, "ef_search");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return self_query_index<HnswIndex>(handle, "hnsw", kk, out, [&](const auto& ix) {
            return query_hnsw_self(ix, kk, ef, out.return_dist, out.verbose);
        });
    });
}
