// The Vamana index routines: build, query, self-query.
#include "core/cpu/vamana.hpp"
#include "bridge.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_vamana_build(SEXP data, SEXP metric, SEXP r, SEXP l_build, SEXP alpha_pass1,
                                      SEXP alpha_pass2, SEXP seed, SEXP precision) {
    return routine_frame("rs_vamana_build", [&] {
        const RMatrixView m = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        const std::size_t degree = arg_size(r, "r");
        const std::size_t width = arg_size(l_build, "l_build");
        // The passes compare against single-precision alphas in both precisions.
        const auto alpha1 = static_cast<float>(arg_double(alpha_pass1));
        const auto alpha2 = static_cast<float>(arg_double(alpha_pass2));
        const std::uint64_t s = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        auto build = [&]<Real T>() {
            RowMatrix<T> rows = rmatrix_to_rows<T>(m);
            return AnnIndex(PerPrecision<VamanaIndex>(run_in_pool([&] {
                return build_vamana_index<T>(std::move(rows), degree, width, std::nullopt, alpha1, alpha2,
                                             metric_text, s);
            })));
        };
        return wrap_ann_index(p == Precision::Double ? build.template operator()<double>()
                                                     : build.template operator()<float>());
    });
}

extern "C" SEXP wrap__rs_vamana_query(SEXP ptr, SEXP data, SEXP k, SEXP ef_search, SEXP sqrt,
                                      SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_vamana_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> ef = arg_optional_size(ef_search, "ef_search");
        const bool root = arg_logical(sqrt);
        const bool with_dist = arg_logical(return_dist);
        const bool talk = arg_logical(verbose);
        return std::visit(
            [&]<Real T>(const VamanaIndex<T>& ix) {
                RowMatrix<T> rows = rmatrix_to_rows<T>(m);
                KnnResult<T> res = run_in_pool(
                    [&] { return query_vamana_index(ix, std::move(rows), kk, ef, with_dist, talk); });
                return knn_to_r_list(std::move(res), static_cast<int>(kk), root);
            },
            expect_kind<PerPrecision<VamanaIndex>>(handle, "vamana"));
    });
}

extern "C" SEXP wrap__rs_vamana_self(SEXP ptr, SEXP k, SEXP ef_search, SEXP sqrt, SEXP return_dist,
                                     SEXP verbose) {
    return routine_frame("rs_vamana_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> ef = arg_optional_size(ef_search, "ef_search");
        const bool root = arg_logical(sqrt);
        const bool with_dist = arg_logical(return_dist);
        const bool talk = arg_logical(verbose);
        return std::visit(
            [&]<Real T>(const VamanaIndex<T>& ix) {
                KnnResult<T> res =
                    run_in_pool([&] { return query_vamana_self(ix, kk, ef, with_dist, talk); });
                return knn_to_r_list(std::move(res), static_cast<int>(kk), root);
            },
            expect_kind<PerPrecision<VamanaIndex>>(handle, "vamana"));
    });
}
