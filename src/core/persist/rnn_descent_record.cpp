#include "rnn_descent_record.hpp"

#include "../utils/neighbour_lists.hpp"
#include "kd_tree_record.hpp"

namespace brevanta {

template <Real T>
void RecordCodec<RnnDescentIndex<T>>::encode(PayloadWriter& w, const RnnDescentIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_varint(w, ix.r);
    write_dist(w, ix.metric);
    write_float_list(w, ix.norms);
    write_varint_list(w, ix.graph);
    // The forest follows directly, with no variant tag in front.
    RecordCodec<KdTreeIndex<T>>::encode(w, ix.forest);
    write_varint_list(w, ix.original_ids);
}

template <Real T> RnnDescentIndex<T> RecordCodec<RnnDescentIndex<T>>::decode(PayloadReader& r) {
    RnnDescentIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.r = read_u64(r);
    ix.metric = read_dist(r);
    ix.norms = read_float_list<T>(r);
    ix.graph = read_u32_list(r);
    ix.forest = RecordCodec<KdTreeIndex<T>>::decode(r);
    const std::vector<std::uint64_t> ids = read_u64_list(r);
    ix.original_ids.assign(ids.begin(), ids.end());
    return ix;
}

// The searches read n * r slots, step to any id they hold and take entry
// points from the forest as node ids, so the forest must cover the same rows.
template <Real T> void RecordCodec<RnnDescentIndex<T>>::validate(const RnnDescentIndex<T>& ix) {
    const std::size_t n = ix.n;
    validate_rows(ix.vectors_flat, ix.dim, n, &ix.norms, ix.metric);
    std::size_t slots = 0;
    require(mul_fits(n, ix.r, slots) && ix.graph.size() == slots, "graph does not hold n * r slots");
    require(ids_below(ix.graph, n, true, EMPTY_NEIGHBOUR), "a neighbour id is not a node");
    require(ix.original_ids.size() == n && ids_below(ix.original_ids, n, false),
            "original_ids does not hold one id below n per node");
    RecordCodec<KdTreeIndex<T>>::validate(ix.forest);
    require(ix.forest.n == n && ix.forest.dim == ix.dim && ix.forest.metric == ix.metric,
            "the kd forest does not cover the index's rows");
}

template struct RecordCodec<RnnDescentIndex<float>>;
template struct RecordCodec<RnnDescentIndex<double>>;

}  // namespace brevanta
