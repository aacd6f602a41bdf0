/*
 * Serialises an NSG index record, encoding and decoding its fields in one shared order, and
 * validates the decoded record before searches use it. The graph must hold max_degree slots per
 * node, each a node id or the empty mark. The navigating node must be a node, and each caller id
 * must lie below n.
 */
#include "nsg_record.hpp"

namespace brevanta {

// n comes before dim in this record.
template <Real T> void RecordCodec<NsgIndex<T>>::encode(PayloadWriter& w, const NsgIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.n);
    write_varint(w, ix.dim);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
    write_varint_list(w, ix.graph);
    write_varint(w, ix.max_degree);
    write_varint(w, ix.r);
    write_varint(w, ix.l_build);
    write_varint(w, ix.c);
    write_varint(w, ix.navigating_node);
    write_varint_list(w, ix.original_ids);
}

template <Real T> NsgIndex<T> RecordCodec<NsgIndex<T>>::decode(PayloadReader& r) {
    NsgIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.n = read_u64(r);
    ix.dim = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    ix.graph = read_u32_list(r);
    ix.max_degree = read_u64(r);
    ix.r = read_u64(r);
    ix.l_build = read_u64(r);
    ix.c = read_u64(r);
    // navigating_node is read back as a 32-bit value, while the other scalars are read as 64-bit
    // values.
    ix.navigating_node = read_u32(r);
    ix.original_ids = read_u64_list(r);
    return ix;
}

template <Real T> void RecordCodec<NsgIndex<T>>::validate(const NsgIndex<T>& ix) {
    const std::size_t n = ix.n;
    // Every query search starts at the navigating node and strides by n.
    require(n >= 1, "an NSG index holds at least one row");
    validate_rows(ix.vectors_flat, ix.dim, n, &ix.norms, ix.metric);
    std::size_t slots = 0;
    // For n = 100 and max_degree = 32 the graph must hold 3200 slots. mul_fits refuses a product
    // that would overflow rather than compare a wrapped value.
    require(mul_fits(n, ix.max_degree, slots) && ix.graph.size() == slots,
            "graph does not hold n * max_degree slots");
    require(ids_below(ix.graph, n, true), "a neighbour id is not a node");
    require(ix.navigating_node < n, "navigating_node is not a node");
    require(ix.original_ids.size() == n && ids_below(ix.original_ids, n, false),
            "original_ids does not hold one id below n per node");
}

template struct RecordCodec<NsgIndex<float>>;
template struct RecordCodec<NsgIndex<double>>;

}  // namespace brevanta
