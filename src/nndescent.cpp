// The NN-Descent index routines: build, query, self-query, graph extraction.
#include "core/cpu/nndescent.hpp"
#include "bridge.hpp"

using namespace brevanta;
using namespace brevanta::r;

namespace {
// The build would read slot k - 1 of every list, sample nothing, or seed from
// no tree: refused before any work.
void require_positive(std::optional<std::size_t> v, const char* name) {
    // Only an explicit zero is refused. An absent value passes as nullopt, so the build picks its
    // own default. For example, max_candidates = 0 throws "max_candidates must be at least 1"
    // before any engine work starts.
    if (v && *v == 0) throw ConversionError(std::string(name) + " must be at least 1");
}
}  // namespace

extern "C" SEXP wrap__rs_nndescent_build(SEXP data, SEXP metric, SEXP k_graph, SEXP delta,
                                         SEXP diversify_prob, SEXP max_iter, SEXP max_candidates,
                                         SEXP n_trees, SEXP seed, SEXP precision, SEXP verbose) {
    // The lambda body runs inside routine_frame under the routine's R-facing name. Each argument
    // below is converted in order before anything is built.
    return routine_frame("rs_nndescent_build", [&] {
        const RMatrixView x = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        const std::size_t k = arg_size(k_graph, "k_graph");
        const double dlt = arg_double(delta);
        const double prob = arg_double(diversify_prob);
        // These three are optional, and a nullopt leaves the value to build_nndescent_index.
        // max_iter is not checked for zero below, unlike the other two.
        const std::optional<std::size_t> iters = arg_optional_size(max_iter, "max_iter");
        const std::optional<std::size_t> cands = arg_optional_size(max_candidates, "max_candidates");
        const std::optional<std::size_t> trees = arg_optional_size(n_trees, "n_trees");
        const std::uint64_t s = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        const bool talk = arg_logical(verbose);
        // The zero checks run only after every argument has converted. A type error in a later
        // argument, such as verbose, is therefore reported before a zero k_graph.
        require_positive(k, "k_graph");
        require_positive(cands, "max_candidates");
        require_positive(trees, "n_trees");
        // The lambda is a template over the element type T, so build_index can call it with rows
        // of whichever precision p selects.
        return build_index<NNDescent>(x, p, [&]<Real T>(RowMatrix<T> rows) {
            // delta and diversify_prob are narrowed to T, so under single precision the engine
            // sees their float values. The rows are moved in rather than copied.
            return build_nndescent_index<T>(std::move(rows), metric_text, static_cast<T>(dlt),
                                            static_cast<T>(prob), k, iters, cands, trees, s, talk);
        });
    });
}

extern "C" SEXP wrap__rs_nndescent_query(SEXP ptr, SEXP data, SEXP k, SEXP ef_search, SEXP sqrt,
                                         SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_nndescent_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        // A NULL ef_search gives nullopt, and the search width is then left to the engine.
        const std::optional<std::size_t> ef = arg_optional_size(ef_search, "ef_search");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // The lambda is generic, so it accepts the typed index and query rows that query_index
        // hands it, whatever their element type.
        return query_index<NNDescent>(handle, "nndescent", m, kk, out, [&](const auto& ix, auto rows) {
            // Only return_dist and verbose reach the engine. The square-root flag stays in the
            // OutputFlags given to query_index.
            return query_nndescent_index(ix, std::move(rows), kk, ef, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_nndescent_self(SEXP ptr, SEXP k, SEXP ef_search, SEXP sqrt, SEXP return_dist,
                                        SEXP verbose) {
    return routine_frame("rs_nndescent_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> ef = arg_optional_size(ef_search, "ef_search");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        // A self-query takes no query matrix: the lambda receives only the index.
        return self_query_index<NNDescent>(handle, "nndescent", kk, out, [&](const auto& ix) {
            return nndescent_query_self(ix, kk, ef, out.return_dist, out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_nndescent_extract(SEXP ptr, SEXP k, SEXP include_self, SEXP sqrt, SEXP return_dist) {
    return routine_frame("rs_nndescent_extract", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const bool with_self = arg_logical(include_self);
        const bool root = arg_logical(sqrt);
        const bool dists = arg_logical(return_dist);
        // Extraction takes no verbose argument, so the flags are assembled by hand with verbose
        // fixed at false. return_dist goes both into the flags and to nndescent_extract.
        return self_query_index<NNDescent>(
            handle, "nndescent", kk, OutputFlags{root, dists, false},
            [&](const auto& ix) { return nndescent_extract(ix, kk, with_self, dists); });
    });
}
