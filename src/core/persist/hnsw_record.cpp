/*
 * Serializes the HNSW index. encode and decode walk the shared row fields, then one layer per
 * node, the flattened neighbour slots and their per-node offsets, the entry point, the top layer,
 * m, ef_construction and the original ids, all in one fixed order. validate checks that the
 * counts, offsets and ids agree, so that each node's slot range lies inside the slot array.
 */
#include "hnsw_record.hpp"

namespace brevanta {

template <Real T> void RecordCodec<HnswIndex<T>>::encode(PayloadWriter& w, const HnswIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
    write_byte_list(w, ix.layer_assignments);
    write_varint_list(w, ix.neighbours_flat);
    write_varint_list(w, ix.neighbour_offsets);
    write_varint(w, ix.entry_point);
    write_u8(w, ix.max_layer);
    write_varint(w, ix.m);
    write_varint(w, ix.ef_construction);
    write_varint_list(w, ix.original_ids);
}

template <Real T> HnswIndex<T> RecordCodec<HnswIndex<T>>::decode(PayloadReader& r) {
    HnswIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    ix.layer_assignments = read_byte_list(r);
    // Neighbour ids are read at 32-bit width, so the reader accepts only the varint forms that fit
    // 32 bits.
    ix.neighbours_flat = read_u32_list(r);
    ix.neighbour_offsets = read_u64_list(r);
    ix.entry_point = read_u32(r);
    ix.max_layer = read_u8(r);
    ix.m = read_u64(r);
    ix.ef_construction = read_u64(r);
    ix.original_ids = read_u64_list(r);
    return ix;
}

// The search walks each node's lists from its offset: 2m layer-0 slots, then
// m for every layer up to the node's top, so all of them must lie inside the
// slot array; a slot holds a node id or the empty mark.
template <Real T> void RecordCodec<HnswIndex<T>>::validate(const HnswIndex<T>& ix) {
    const std::size_t n = ix.n;
    validate_rows(ix.vectors_flat, ix.dim, n, &ix.norms, ix.metric);
    require(ix.layer_assignments.size() == n, "layer_assignments does not hold one layer per node");
    require(ix.neighbour_offsets.size() == n, "neighbour_offsets does not hold one offset per node");
    require(ix.original_ids.size() == n && ids_below(ix.original_ids, n, false),
            "original_ids does not hold one id below n per node");
    // An empty index must store entry point 0; otherwise the entry point must name one of the n
    // nodes.
    require(n == 0 ? ix.entry_point == 0 : ix.entry_point < n, "entry_point is not a node");
    const std::size_t slots = ix.neighbours_flat.size();
    for (std::size_t u = 0; u < n; ++u) {
        // Node u owns m times (layer + 2) slots. For example, m = 16 at layer 1 gives 48 slots, so
        // offset 100 needs at least 148 slots. If mul_fits fails the node is refused, and the
        // comparison against slots minus start avoids overflowing start plus owned.
        std::size_t owned = 0;
        const std::uint64_t start = ix.neighbour_offsets[u];
        require(mul_fits(ix.m, std::size_t{ix.layer_assignments[u]} + 2, owned) && start <= slots &&
                    owned <= slots - start,
                "a node's neighbour slots lie outside neighbours_flat");
    }
    // The true argument lets a slot hold the empty mark as well as a node id.
    require(ids_below(ix.neighbours_flat, n, true), "a neighbour id is not a node");
}

template struct RecordCodec<HnswIndex<float>>;
template struct RecordCodec<HnswIndex<double>>;

}  // namespace brevanta
