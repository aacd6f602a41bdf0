/*
 * Serialises an NN-Descent index record with its seed forest nested inside. The forest is written
 * as a variant tag followed by its own record, and the graph as (id, distance) pairs. decode reads
 * the fields back in the same order. validate checks both graphs, the caller ids and the nested
 * forest against n, dim and the metric, and derive then computes the forest row mapping and the
 * search memory advice from the accepted record.
 */
#include "nndescent_record.hpp"

#include <type_traits>
#include <variant>

#include "annoy_record.hpp"
#include "kd_tree_record.hpp"

namespace brevanta {

template <Real T> void RecordCodec<NNDescent<T>>::encode(PayloadWriter& w, const NNDescent<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_varint(w, ix.k);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
    // The tag is the variant's alternative index. decode maps it back: 0 to an Annoy forest,
    // anything else to a kd forest.
    write_varint(w, ix.forest.index());
    std::visit([&](const auto& forest) { RecordCodec<std::decay_t<decltype(forest)>>::encode(w, forest); },
               ix.forest);
    write_sequence(w, ix.graph, [](PayloadWriter& out, const GraphEntry<T>& e) {
        write_varint(out, e.id);
        write_float(out, e.distance);
    });
    write_varint_list(w, ix.query_graph);
    write_bool(w, ix.converged);
    write_varint_list(w, ix.original_ids);
}

template <Real T> NNDescent<T> RecordCodec<NNDescent<T>>::decode(PayloadReader& r) {
    NNDescent<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.k = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    if (read_variant(r, 2) == 0)
        ix.forest.template emplace<0>(RecordCodec<AnnoyIndex<T>>::decode(r));
    else
        ix.forest.template emplace<1>(RecordCodec<KdTreeIndex<T>>::decode(r));
    ix.graph = read_sequence<GraphEntry<T>>(r, 1 + sizeof(T), [](PayloadReader& in) {
        GraphEntry<T> e;
        e.id = read_u32(in);
        e.distance = read_float<T>(in);
        return e;
    });
    ix.query_graph = read_u32_list(r);
    ix.converged = read_bool(r);
    // The caller ids are read as a 64-bit list and then copied element by element into
    // original_ids.
    const std::vector<std::uint64_t> ids = read_u64_list(r);
    ix.original_ids.assign(ids.begin(), ids.end());
    return ix;
}

// Searches walk query_graph from ids the forest hands back (mapped through its
// own original_ids, then checked against n), and extraction copies graph ids
// to R: both graphs must hold n * k slots of node ids or the empty mark, with
// no flag left from a build, and the forest must be sound and cover the same
// rows under the same metric.
template <Real T> void RecordCodec<NNDescent<T>>::validate(const NNDescent<T>& ix) {
    const std::size_t n = ix.n;
    validate_rows(ix.vectors_flat, ix.dim, n, &ix.norms, ix.metric);
    std::size_t slots = 0;
    require(mul_fits(n, ix.k, slots) && ix.graph.size() == slots, "graph does not hold n * k entries");
    require(ix.query_graph.size() == slots, "query_graph does not hold n * k slots");
    bool graph_ok = true;
    for (const GraphEntry<T>& e : ix.graph) graph_ok = graph_ok && (e.id < n || e.id == EMPTY_NEIGHBOUR);
    require(graph_ok, "a graph id is not a node");
    require(ids_below(ix.query_graph, n, true, EMPTY_NEIGHBOUR), "a query_graph id is not a node");
    require(is_row_permutation(ix.original_ids, n), "original_ids is not a permutation of the rows");
    std::visit(
        [&](const auto& forest) {
            using F = std::decay_t<decltype(forest)>;
            // The nested forest is validated by its own codec first, then its n, dim and metric
            // are compared with the owner's.
            RecordCodec<F>::validate(forest);
            require(forest.n == n && forest.dim == ix.dim, "the seed forest does not cover the index's rows");
            require(forest.metric == ix.metric, "the seed forest's metric is not the index's");
            // Under Manhattan the forest must be a kd forest, and under the other metrics an Annoy
            // forest. A record whose forest kind disagrees with its metric is refused.
            require(std::is_same_v<F, KdTreeIndex<T>> == (ix.metric == Dist::Manhattan),
                    "the seed forest's kind does not match the metric");
        },
        ix.forest);
}

// Runs only after validate has accepted the record, including its nested forest, so the row
// mapping and the memory advice are computed from checked sizes.
template <Real T> void RecordCodec<NNDescent<T>>::derive(NNDescent<T>& ix) {
    ix.forest_rows = nndescent_forest_rows(ix);
    nndescent_advise_search_memory(ix);
}

template struct RecordCodec<NNDescent<float>>;
template struct RecordCodec<NNDescent<double>>;

}  // namespace brevanta
