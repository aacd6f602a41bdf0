/*
 * Serializes the kd forest. After the shared row fields come the flat node table, with each node
 * as five varints and a raw float, then the tree roots, the leaf index list, the tree count and
 * the original ids. decode mirrors encode field for field. validate checks the rows, then asks
 * kd_tree_index_problem about the forest tables and turns any problem text into a refusal through
 * require.
 */
#include "kd_tree_record.hpp"

namespace brevanta {

template <Real T> void RecordCodec<KdTreeIndex<T>>::encode(PayloadWriter& w, const KdTreeIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
    write_sequence(w, ix.nodes, [](PayloadWriter& out, const KdFlatNode<T>& node) {
        write_varint(out, node.n_descendants);
        write_varint(out, node.child_a);
        write_varint(out, node.child_b);
        write_varint(out, node.split_dim);
        write_varint(out, node._pad);
        write_float(out, node.split_val);
    });
    write_varint_list(w, ix.roots);
    write_varint_list(w, ix.leaf_indices);
    write_varint(w, ix.n_trees);
    write_varint_list(w, ix.original_ids);
}

template <Real T> KdTreeIndex<T> RecordCodec<KdTreeIndex<T>>::decode(PayloadReader& r) {
    KdTreeIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    // 5 + sizeof(T) is the smallest encoded node: five one-byte varints and the raw float, so 9
    // bytes for float and 13 for double. reserve_items uses it to refuse a node count that the
    // rest of the file cannot hold.
    ix.nodes = read_sequence<KdFlatNode<T>>(r, 5 + sizeof(T), [](PayloadReader& in) {
        KdFlatNode<T> node;
        node.n_descendants = read_u32(in);
        node.child_a = read_u32(in);
        node.child_b = read_u32(in);
        // split_dim and _pad are read at 16-bit width, so larger encoded values fall to the slow
        // path.
        node.split_dim = read_u16(in);
        node._pad = read_u16(in);
        node.split_val = read_float<T>(in);
        return node;
    });
    ix.roots = read_u32_list(r);
    // Leaf indices and ids are read as 64-bit lists, then assign converts each value to the
    // element type of the field.
    const std::vector<std::uint64_t> leaves = read_u64_list(r);
    ix.leaf_indices.assign(leaves.begin(), leaves.end());
    ix.n_trees = read_u64(r);
    const std::vector<std::uint64_t> ids = read_u64_list(r);
    ix.original_ids.assign(ids.begin(), ids.end());
    return ix;
}

// Beyond the rows: the forest's own tables (see kd_tree_index_problem).
template <Real T> void RecordCodec<KdTreeIndex<T>>::validate(const KdTreeIndex<T>& ix) {
    validate_rows(ix.vectors_flat, ix.dim, ix.n, &ix.norms, ix.metric);
    if (const std::optional<std::string> problem = kd_tree_index_problem(ix))
        require(false, problem->c_str());
}

template struct RecordCodec<KdTreeIndex<float>>;
template struct RecordCodec<KdTreeIndex<double>>;

}  // namespace brevanta
