// The LSH index routines: build, query, self-query.
#include "core/cpu/lsh.hpp"
#include "bridge.hpp"

using namespace brevanta;
using namespace brevanta::r;

// Seven arguments, matching ARGS(rs_lsh_build, ...) in metadata.cpp by count and order; num_tables
// and bits_per_hash are required sizes, while slot_bits is declared Nullable and read as an
// optional.
extern "C" SEXP wrap__rs_lsh_build(SEXP data, SEXP metric, SEXP num_tables, SEXP bits_per_hash,
                                   SEXP slot_bits, SEXP seed, SEXP precision) {
    return routine_frame("rs_lsh_build", [&] {
        const RMatrixView x = arg_matrix(data);
        const std::string metric_text = arg_string(metric);
        const std::size_t tables = arg_size(num_tables, "num_tables");
        const std::size_t bits = arg_size(bits_per_hash, "bits_per_hash");
        const std::optional<std::size_t> slots = arg_optional_size(slot_bits, "slot_bits");
        const std::uint64_t s = arg_seed(seed);
        const Precision p = parse_precision(arg_string(precision));
        // The builder is a template over Real T, so one lambda serves whichever element type
        // build_index calls it with; the rows are moved on because they arrive by value.
        return build_index<LSHIndex>(x, p, [&]<Real T>(RowMatrix<T> rows) {
            return build_lsh_index<T>(std::move(rows), metric_text, tables, bits, slots, s);
        });
    });
}

extern "C" SEXP wrap__rs_lsh_query(SEXP ptr, SEXP data, SEXP k, SEXP n_probe, SEXP max_candidates, SEXP sqrt,
                                   SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_lsh_query", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const RMatrixView m = arg_matrix(data);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> probes = arg_optional_size(n_probe, "n_probe");
        const std::optional<std::size_t> cap = arg_optional_size(max_candidates, "max_candidates");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return query_index<LSHIndex>(handle, "lsh", m, kk, out, [&](const auto& ix, auto rows) {
            // When n_probe is not given, the probe count falls back to the index's own n_proj,
            // which is why the default is taken inside the lambda where ix is known; for example,
            // an empty probes and an ix.n_proj of 8 give 8 probes. cap is passed through still
            // optional, so query_lsh_index receives the absent case as is.
            return query_lsh_index(ix, std::move(rows), kk, probes.value_or(ix.n_proj), cap, out.return_dist,
                                   out.verbose);
        });
    });
}

extern "C" SEXP wrap__rs_lsh_self(SEXP ptr, SEXP k, SEXP n_probe, SEXP max_candidates, SEXP sqrt,
                                  SEXP return_dist, SEXP verbose) {
    return routine_frame("rs_lsh_self", [&] {
        const AnnIndex& handle = arg_index(ptr);
        const std::size_t kk = arg_size(k, "k");
        const std::optional<std::size_t> probes = arg_optional_size(n_probe, "n_probe");
        const std::optional<std::size_t> cap = arg_optional_size(max_candidates, "max_candidates");
        const OutputFlags out = arg_output_flags(sqrt, return_dist, verbose);
        return self_query_index<LSHIndex>(handle, "lsh", kk, out, [&](const auto& ix) {
            // Same defaulting as the query routine: n_probe falls back to ix.n_proj,
            // max_candidates stays optional, and sqrt reaches only self_query_index through out.
            return lsh_query_self(ix, kk, probes.value_or(ix.n_proj), cap, out.return_dist, out.verbose);
        });
    });
}
