// The exhaustive index routines: build, query, self-query.
#include "bridge.hpp"
#include "core/cpu/exhaustive.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_exhaustive_build(SEXP data, SEXP metric, SEXP precision) {
    return routine_frame("rs_exhaustive_build", [&] {
        const RMatrixView m = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        const Precision p = parse_precision(arg_string(precision));
        auto build = [&]<Real T>() {
            RowMatrix<T> rows = rmatrix_to_rows<T>(m);
            return AnnIndex(PerPrecision<ExhaustiveIndex>(
                run_in_pool([&] { return build_exhaustive_index<T>(std::move(rows), metric_text); })));
        };
        return wrap_ann_index(p == Precision::Double ? build.template operator()<double>()
                                                     : build.template operator()<float>());
    });
}

extern "C" SEXP wrap__rs_exhaustive_query(SEXP ptr, SEXP data, SEXP k, SEXP sqrt, SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_exhaustive_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        const bool root = arg_logical(sqrt);
        const bool with_dist = arg_logical(return_dist);
        const bool talk = arg_logical(verbose);
        return std::visit(
            [&]<Real T>(const ExhaustiveIndex<T>& ix) {
                RowMatrix<T> rows = rmatrix_to_rows<T>(m);
                KnnResult<T> res =
                    run_in_pool([&] { return query_exhaustive_index(ix, std::move(rows), kk, with_dist, talk); });
                return knn_to_r_list(std::move(res), static_cast<int>(kk), root);
            },
            expect_kind<PerPrecision<ExhaustiveIndex>>(handle, "exhaustive"));
    });
}

extern "C" SEXP wrap__rs_exhaustive_self(SEXP ptr, SEXP k, SEXP sqrt, SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_exhaustive_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const bool root = arg_logical(sqrt);
        const bool with_dist = arg_logical(return_dist);
        const bool talk = arg_logical(verbose);
        return std::visit(
            [&]<Real T>(const ExhaustiveIndex<T>& ix) {
                KnnResult<T> res = run_in_pool([&] { return query_exhaustive_self(ix, kk, with_dist, talk); });
                return knn_to_r_list(std::move(res), static_cast<int>(kk), root);
            },
            expect_kind<PerPrecision<ExhaustiveIndex>>(handle, "exhaustive"));
    });
}
