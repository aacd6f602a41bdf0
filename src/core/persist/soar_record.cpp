/*
 * Serialises a SOAR index record together with its spill rule. The rule is stored as a variant
 * tag, followed by a parameter for the rules that have one. encode and decode handle the other
 * fields in one shared order. validate checks the cell, offset and spill arrays against n and
 * nlist, and derive then sets the search fields from the accepted record.
 */
#include "soar_record.hpp"

namespace brevanta {

void write_soar_rule(PayloadWriter& w, const SoarRule& rule) {
    write_varint(w, rule.index());
    // Only Shifted carries mu and only Orthogonal carries lambda; Nearest is written as its tag
    // alone.
    if (const auto* s = std::get_if<soar_rule::Shifted>(&rule))
        write_float<double>(w, s->mu);
    else if (const auto* o = std::get_if<soar_rule::Orthogonal>(&rule))
        write_float<double>(w, o->lambda);
}

SoarRule read_soar_rule(PayloadReader& r) {
    // Tag 1 reads a Shifted rule and tag 2 an Orthogonal rule, each with its double parameter. Any
    // other tag yields Nearest, and no parameter is read.
    switch (read_variant(r, 3)) {
    case 1:
        return soar_rule::Shifted{read_float<double>(r)};
    case 2:
        return soar_rule::Orthogonal{read_float<double>(r)};
    default:
        return soar_rule::Nearest{};
    }
}

template <Real T> void RecordCodec<SoarIndex<T>>::encode(PayloadWriter& w, const SoarIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
    write_float_list(w, ix.centroids);
    write_float_list(w, ix.centroids_norm);
    write_varint_list(w, ix.offsets);
    write_varint_list(w, ix.spill_members);
    write_varint_list(w, ix.spill_primary);
    write_varint_list(w, ix.spill_offsets);
    write_varint(w, ix.nlist);
    write_soar_rule(w, ix.rule);
    write_varint_list(w, ix.original_ids);
}

template <Real T> SoarIndex<T> RecordCodec<SoarIndex<T>>::decode(PayloadReader& r) {
    SoarIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    ix.centroids = read_float_list<T>(r);
    ix.centroids_norm = read_float_list<T>(r);
    ix.offsets = read_u64_list(r);
    ix.spill_members = read_u32_list(r);
    ix.spill_primary = read_u32_list(r);
    ix.spill_offsets = read_u64_list(r);
    ix.nlist = read_u64(r);
    ix.rule = read_soar_rule(r);
    ix.original_ids = read_u64_list(r);
    return ix;
}

namespace {

// nlist + 1 offsets from 0 to `total`, never decreasing.
bool runs_from_zero_to(const std::vector<std::uint64_t>& offsets, std::size_t nlist, std::size_t total) {
    // Both offset arrays use this test: nlist + 1 entries, the first 0, the last equal to total,
    // and no entry above its successor. For example, nlist = 3 and total = 10 accept {0, 4, 4,
    // 10}.
    if (offsets.size() != nlist + 1 || offsets.front() != 0 || offsets.back() != total) return false;
    for (std::size_t c = 0; c < nlist; ++c)
        if (offsets[c] > offsets[c + 1]) return false;
    return true;
}

}  // namespace

template <Real T> void RecordCodec<SoarIndex<T>>::validate(const SoarIndex<T>& ix) {
    const std::size_t n = ix.n, nlist = ix.nlist;
    validate_rows(ix.vectors_flat, ix.dim, n, &ix.norms, ix.metric, {Dist::SquaredEuclidean, Dist::Cosine});
    require(nlist >= 1, "a SOAR index has at least one cell");
    std::size_t values = 0;
    require(mul_fits(nlist, ix.dim, values) && ix.centroids.size() == values,
            "centroids does not hold nlist * dim values");
    require(ix.centroids_norm.size() == (ix.metric == Dist::Cosine ? nlist : 0),
            "centroids_norm must hold one value per cell under cosine distance and none otherwise");
    // Both runs end at n, so the cell lists and the spill lists each hold one entry per row.
    require(runs_from_zero_to(ix.offsets, nlist, n), "offsets does not rise from 0 to n over nlist cells");
    require(runs_from_zero_to(ix.spill_offsets, nlist, n),
            "spill_offsets does not rise from 0 to n over nlist cells");
    require(ix.spill_members.size() == n && ids_below(ix.spill_members, n, false),
            "spill_members does not hold one position below n per row");
    // Each row's primary cell indexes the nlist cells, so it is checked against nlist rather than
    // n.
    require(ix.spill_primary.size() == n && ids_below(ix.spill_primary, nlist, false),
            "spill_primary does not hold one cell below nlist per row");
    require(ix.original_ids.size() == n && ids_below(ix.original_ids, n, false),
            "original_ids does not hold one id below n per row");
}

// Runs after validate, so soar_set_search_fields works from arrays whose lengths already agree
// with n and nlist.
template <Real T> void RecordCodec<SoarIndex<T>>::derive(SoarIndex<T>& ix) { soar_set_search_fields(ix); }

template struct RecordCodec<SoarIndex<float>>;
template struct RecordCodec<SoarIndex<double>>;

}  // namespace brevanta
