// The Vamana index routines: build, query, self-query.
#include "bridge.hpp"
#include "core/cpu/vamana.hpp"

using namespace brevanta;
using namespace brevanta::r;

// The Vamana build takes no verbose argument, so nothing is printed from it.
extern "C" SEXP wrap__rs_vamana_build(SEXP data, SEXP metric, SEXP r, SEXP l_build, SEXP alpha_pass1,
                                      SEXP alpha_pass2, SEXP seed, SEXP precision) {
    return routine_frame("rs_vamana_build", [&] {
        const RMatrixView m = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        const std::size_t degree = arg_size(r, "r");
        // degree and width are required sizes, with no zero check at this level.
        const std::size_t width = arg_size(l_build, "l_build");
        // The passes compare against single-precision alphas in both precisions.
        const auto alpha1 = static_cast<float>(arg_double(alpha_pass1));
        const auto alpha2 = static_cast<float>(arg_double(alpha_pass2));
        const std::uint64_t s = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        // std::nullopt is passed in the slot after l_build, so that build option is never set from
        // R.
        return build_index<VamanaIndex>(m, p, [&]<Real T>(RowMatrix<T> rows) {
            return build_vamana_index<T>(std::move(rows), degree, width, std::nullopt, alpha1, alpha2,
                                         metric_text, s);
        });
    });
}

extern "C" SEXP wrap__rs_vamana_query(SEXP ptr, SEXP data, SEXP k, SEXP ef_search, SEXP sqrt,
                                      SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_vamana_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        // A NULL ef_search gives nullopt, which leaves the search width to query_vamana_index.
        const std::optional<std::size_t> ef = arg_optional_size(ef_search, "ef_search");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // The lambda is generic so that query_index can hand it the typed index and the rows; the
        // square-root flag stays in out.
        return query_index<VamanaIndex>(handle, "vamana", m, kk, out, [&](const auto& ix, auto rows) {
            return query_vamana_index(ix, std::move(rows), kk, ef, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_vamana_self(SEXP ptr, SEXP k, SEXP ef_search, SEXP sqrt, SEXP return_dist,
                                     SEXP verbose) {
    return routine_frame("rs_vamana_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> ef = arg_optional_size(ef_search, "ef_search");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // The self-query searches the index's own points with the same optional ef_search, so no
        // data matrix is read.
        return self_query_index<VamanaIndex>(handle, "vamana", kk, out, [&](const auto& ix) {
            return query_vamana_self(ix, kk, ef, out.return_dist, out.verbose);
        });
    });
}
