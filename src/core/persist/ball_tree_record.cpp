/*
 * Writes a ball tree record field by field and reads it back in the same order, then checks a
 * decoded record before it is used. Each node is four varint ids followed by a radius written as a
 * raw float, so one node takes at least 4 + sizeof(T) bytes. The tree's structural checks are left
 * to ball_tree_index_problem; validate adds only the row block check and the list of allowed
 * metrics.
 */
#include "ball_tree_record.hpp"

namespace brevanta {

template <Real T> void RecordCodec<BallTreeIndex<T>>::encode(PayloadWriter& w, const BallTreeIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
    write_sequence(w, ix.nodes, [](PayloadWriter& out, const BallNode<T>& node) {
        write_varint(out, node.n_descendants);
        write_varint(out, node.child_a);
        write_varint(out, node.child_b);
        write_varint(out, node.center_idx);
        write_float(out, node.radius);
    });
    write_varint(w, ix.root);
    write_float_list(w, ix.centers_data);
    write_float_list(w, ix.centers_data_norm);
    write_varint_list(w, ix.leaf_indices);
    write_varint_list(w, ix.original_ids);
}

template <Real T> BallTreeIndex<T> RecordCodec<BallTreeIndex<T>>::decode(PayloadReader& r) {
    BallTreeIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    ix.nodes = read_sequence<BallNode<T>>(r, 4 + sizeof(T), [](PayloadReader& in) {
        BallNode<T> node;
        node.n_descendants = read_u32(in);
        node.child_a = read_u32(in);
        node.child_b = read_u32(in);
        node.center_idx = read_u32(in);
        node.radius = read_float<T>(in);
        return node;
    });
    ix.root = read_u32(r);
    ix.centers_data = read_float_list<T>(r);
    ix.centers_data_norm = read_float_list<T>(r);
    // The leaf and id lists are read as u64 and then copied element by element, so the record's
    // own vectors need not hold u64.
    const std::vector<std::uint64_t> leaves = read_u64_list(r);
    ix.leaf_indices.assign(leaves.begin(), leaves.end());
    const std::vector<std::uint64_t> ids = read_u64_list(r);
    ix.original_ids.assign(ids.begin(), ids.end());
    return ix;
}

// Beyond the rows: the tree's own tables and the metrics a ball tree measures
// (see ball_tree_index_problem).
template <Real T> void RecordCodec<BallTreeIndex<T>>::validate(const BallTreeIndex<T>& ix) {
    validate_rows(ix.vectors_flat, ix.dim, ix.n, &ix.norms, ix.metric,
                  {Dist::SquaredEuclidean, Dist::Cosine});
    // The problem text becomes the failure message: require is called with a false condition so
    // that the usual load-time failure is raised.
    if (const std::optional<std::string> problem = ball_tree_index_problem(ix))
        require(false, problem->c_str());
}

template struct RecordCodec<BallTreeIndex<float>>;
template struct RecordCodec<BallTreeIndex<double>>;

}  // namespace brevanta
