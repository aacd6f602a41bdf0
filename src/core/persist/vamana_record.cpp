/*
 * Serialises a Vamana index record, encoding and decoding its vectors, graph, medoid, build
 * parameters and caller ids in one shared order. It then validates the decoded record so that
 * searches stay inside its arrays.
 */
#include "vamana_record.hpp"

namespace brevanta {

template <Real T> void RecordCodec<VamanaIndex<T>>::encode(PayloadWriter& w, const VamanaIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
    write_varint_list(w, ix.graph);
    write_varint(w, ix.medoid);
    write_varint(w, ix.r);
    write_varint(w, ix.l_build);
    write_varint_list(w, ix.original_ids);
}

template <Real T> VamanaIndex<T> RecordCodec<VamanaIndex<T>>::decode(PayloadReader& r) {
    VamanaIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    ix.graph = read_u32_list(r);
    ix.medoid = read_u32(r);
    ix.r = read_u64(r);
    ix.l_build = read_u64(r);
    ix.original_ids = read_u64_list(r);
    return ix;
}

template <Real T> void RecordCodec<VamanaIndex<T>>::validate(const VamanaIndex<T>& ix) {
    const std::size_t n = ix.n;
    validate_rows(ix.vectors_flat, ix.dim, n, &ix.norms, ix.metric);
    std::size_t slots = 0;
    // The graph holds r slots per node, each a node id or the empty mark; for n = 50 and r = 16
    // that is 800 slots.
    require(mul_fits(n, ix.r, slots) && ix.graph.size() == slots, "graph does not hold n * r slots");
    require(ids_below(ix.graph, n, true), "a neighbour id is not a node");
    // An empty index still stores a medoid, which must then be 0; otherwise the medoid has to name
    // one of the n nodes.
    require(n == 0 ? ix.medoid == 0 : ix.medoid < n, "medoid is not a node");
    require(ix.original_ids.size() == n && ids_below(ix.original_ids, n, false),
            "original_ids does not hold one id below n per node");
}

template struct RecordCodec<VamanaIndex<float>>;
template struct RecordCodec<VamanaIndex<double>>;

}  // namespace brevanta
