// The SOAR index routines: build (with the spill rule from its R name and
// parameter), query, self-query.
#include "core/cpu/soar.hpp"
#include "bridge.hpp"

using namespace brevanta;
using namespace brevanta::r;

namespace {

// NULL gives the build's default rule (the parameter is then ignored); the
// names are compared byte for byte.
std::optional<SoarRule> soar_rule_from_args(const std::optional<std::string>& name,
                                            std::optional<double> param) {
    // A NULL name returns before param is looked at, so a rule_param given without a rule is
    // dropped.
    if (!name) return std::nullopt;
    // nearest carries no parameter, so any rule_param given with it is ignored.
    if (*name == "nearest") return SoarRule(soar_rule::Nearest{});
    // If rule_param is NULL, shifted uses 0.5.
    if (*name == "shifted") return SoarRule(soar_rule::Shifted{param.value_or(0.5)});
    // If rule_param is NULL, orthogonal uses 1.0.
    if (*name == "orthogonal") return SoarRule(soar_rule::Orthogonal{param.value_or(1.0)});
    // Any other name throws, including a case variant such as "Nearest".
    throw RoutineError("unknown SOAR rule '" + *name + "'");
}

}  // namespace

extern "C" SEXP wrap__rs_soar_build(SEXP data, SEXP metric, SEXP nlist, SEXP rule, SEXP rule_param,
                                    SEXP kmeans_iters, SEXP kmeans_balanced, SEXP seed, SEXP precision,
                                    SEXP verbose) {
    return routine_frame("rs_soar_build", [&] {
        const RMatrixView x = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        // A NULL nlist gives nullopt, which leaves the cell count to build_soar_index.
        const std::optional<std::size_t> cells = arg_optional_size(nlist, "nlist");
        const std::optional<std::string> rule_name = arg_optional_string(rule);
        const std::optional<double> param = arg_optional_double(rule_param);
        const std::optional<std::size_t> iters = arg_optional_size(kmeans_iters, "kmeans_iters");
        const bool balanced = arg_logical(kmeans_balanced);
        const std::uint64_t s = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        const bool talk = arg_logical(verbose);
        // The rule is resolved only after every argument has converted, so conversion errors are
        // reported before an unknown rule name.
        const std::optional<SoarRule> spill_rule = soar_rule_from_args(rule_name, param);
        std::optional<KmeansParams> kmeans;
        // KmeansParams is built only when kmeans_iters is given or balanced is TRUE; otherwise the
        // build receives nullopt. For example, NULL iterations with balanced TRUE give max_iters
        // 30 and balanced true, while 10 with FALSE give max_iters 10 and balanced false.
        if (iters || balanced) {
            kmeans.emplace();
            kmeans->max_iters = iters.value_or(30);
            kmeans->balanced = balanced;
        }
        return build_index<SoarIndex>(x, p, [&]<Real T>(RowMatrix<T> rows) {
            return build_soar_index<T>(std::move(rows), cells, spill_rule, kmeans, metric_text, s, talk);
        });
    });
}

extern "C" SEXP wrap__rs_soar_query(SEXP ptr, SEXP data, SEXP k, SEXP nprobe, SEXP sqrt, SEXP return_dist,
                                    SEXP verbose) {
    return routine_frame("rs_soar_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        // A NULL nprobe gives nullopt, which leaves the probe count to the engine.
        const std::optional<std::size_t> probes = arg_optional_size(nprobe, "nprobe");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return query_index<SoarIndex>(handle, "soar", m, kk, out, [&](const auto& ix, auto rows) {
            return query_soar_index(ix, std::move(rows), kk, probes, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_soar_self(SEXP ptr, SEXP k, SEXP nprobe, SEXP sqrt, SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_soar_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> probes = arg_optional_size(nprobe, "nprobe");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // The self-query takes the same optional probe count, but no query rows.
        return self_query_index<SoarIndex>(handle, "soar", kk, out, [&](const auto& ix) {
            return soar_query_self(ix, kk, probes, out.return_dist, out.verbose);
        });
    });
}
