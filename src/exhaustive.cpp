// The exhaustive index routines: build, query, self-query.
#include "bridge.hpp"
#include "core/cpu/exhaustive.hpp"

using namespace brevanta;
using namespace brevanta::r;

// Arguments are converted in signature order inside routine_frame, so a failing conversion of
// data, metric or precision happens before build_index runs.
extern "C" SEXP wrap__rs_exhaustive_build(SEXP data, SEXP metric, SEXP precision) {
    return routine_frame("rs_exhaustive_build", [&] {
        const RMatrixView m = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        const Precision p = parse_precision(arg_string(precision));
        // The generic lambda is instantiated for element type T; it moves the rows into
        // build_exhaustive_index together with the metric text.
        return build_index<ExhaustiveIndex>(m, p, [&]<Real T>(RowMatrix<T> rows) {
            return build_exhaustive_index<T>(std::move(rows), metric_text);
        });
    });
}

// sqrt is read into out but is not passed to the core query. Only query_index sees it, through
// out, while return_dist and verbose also go straight to query_exhaustive_index.
extern "C" SEXP wrap__rs_exhaustive_query(SEXP ptr, SEXP data, SEXP k, SEXP sqrt, SEXP return_dist,
                                          SEXP verbose) {
    return routine_frame("rs_exhaustive_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return query_index<ExhaustiveIndex>(handle, "exhaustive", m, kk, out, [&](const auto& ix, auto rows) {
            return query_exhaustive_index(ix, std::move(rows), kk, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_exhaustive_self(SEXP ptr, SEXP k, SEXP sqrt, SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_exhaustive_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // No data matrix is converted here; query_exhaustive_self works from the index handed to
        // the lambda, with kk, return_dist and verbose.
        return self_query_index<ExhaustiveIndex>(handle, "exhaustive", kk, out, [&](const auto& ix) {
            return query_exhaustive_self(ix, kk, out.return_dist, out.verbose);
        });
    });
}
