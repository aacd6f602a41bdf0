/*
 * Writes an Annoy forest record field by field and reads it back in the same order, then checks a
 * decoded record before it is used. encode and decode must agree on field order: sizes and ids go
 * as varints, float lists as raw values, and each node as four varints. validate checks the row
 * block first, then the id tables and split rows, and finally walks every tree from its root with
 * an explicit stack.
 */
#include "annoy_record.hpp"

#include <algorithm>

namespace brevanta {

template <Real T> void RecordCodec<AnnoyIndex<T>>::encode(PayloadWriter& w, const AnnoyIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
    write_sequence(w, ix.nodes, [](PayloadWriter& out, const FlatNode& node) {
        write_varint(out, node.n_descendants);
        write_varint(out, node.child_a);
        write_varint(out, node.child_b);
        write_varint(out, node.split_idx);
    });
    write_varint_list(w, ix.roots);
    write_float_list(w, ix.split_data);
    write_varint_list(w, ix.leaf_indices);
    write_varint(w, ix.n_trees);
    write_varint_list(w, ix.original_ids);
}

template <Real T> AnnoyIndex<T> RecordCodec<AnnoyIndex<T>>::decode(PayloadReader& r) {
    AnnoyIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    // 4 is the fewest bytes one node can take, one byte for each of its four varints.
    ix.nodes = read_sequence<FlatNode>(r, 4, [](PayloadReader& in) {
        FlatNode node;
        node.n_descendants = read_u32(in);
        node.child_a = read_u32(in);
        node.child_b = read_u32(in);
        node.split_idx = read_u32(in);
        return node;
    });
    ix.roots = read_u32_list(r);
    ix.split_data = read_float_list<T>(r);
    ix.leaf_indices = read_u64_list(r);
    ix.n_trees = read_u64(r);
    ix.original_ids = read_u64_list(r);
    return ix;
}

// The search descends from every root through split rows to leaf runs, marks
// stored positions in a bit set of n bits, and a self-query writes each row's
// answer at its caller id: every one of those must stay in range, and no walk
// may loop or meet a node twice.
template <Real T> void RecordCodec<AnnoyIndex<T>>::validate(const AnnoyIndex<T>& ix) {
    const std::size_t n = ix.n;
    validate_rows(ix.vectors_flat, ix.dim, n, &ix.norms, ix.metric, {Dist::SquaredEuclidean, Dist::Cosine});
    require(ix.roots.size() == ix.n_trees, "roots does not hold one root per tree");
    require(ix.original_ids.size() == n, "original_ids does not hold one id per row");
    require(is_row_permutation(ix.original_ids, n), "original_ids is not a permutation of the rows");
    require(ids_below(ix.leaf_indices, n, false), "a leaf entry is not a stored row");
    // Each split row holds dim + 1 values. Example: dim 3 gives stride 4, so 20 values make 5
    // split rows and 22 values are refused.
    const std::size_t stride = ix.dim + 1;
    require(ix.split_data.size() % stride == 0, "split_data does not hold whole rows of dim + 1 values");
    const std::size_t split_rows = ix.split_data.size() / stride;
    const std::size_t count = ix.nodes.size();
    // One flag per node catches both a node met twice, which also covers a cycle, and a node that
    // no root leads to.
    std::vector<bool> reached(count, false);
    std::vector<std::uint32_t> stack;
    // The flags persist across roots, so two trees that share a node fail as well; the stack is
    // empty again whenever a walk ends.
    for (const std::uint32_t root : ix.roots) {
        stack.push_back(root);
        while (!stack.empty()) {
            const std::uint32_t at = stack.back();
            stack.pop_back();
            require(at < count, "a node index lies outside nodes");
            require(!reached[at], "a node is reached twice from the roots");
            reached[at] = true;
            const FlatNode& node = ix.nodes[at];
            // A node with one descendant is a leaf, and child_a and child_b give the start and
            // length of its run in leaf_indices. The sum is taken in 64 bits so that two large u32
            // values cannot wrap past the check.
            if (node.n_descendants == 1) {
                require(std::uint64_t{node.child_a} + node.child_b <= ix.leaf_indices.size(),
                        "a leaf run lies outside leaf_indices");
                continue;
            }
            require(node.split_idx < split_rows, "a split row lies outside split_data");
            // child_a is pushed last so it is popped first, giving a depth-first walk; the order
            // does not change what is checked.
            stack.push_back(node.child_b);
            stack.push_back(node.child_a);
        }
    }
    // Runs only after every root has been walked, because a node may be reached from any tree.
    require(std::find(reached.begin(), reached.end(), false) == reached.end(),
            "a node is not reached from the roots");
}

template struct RecordCodec<AnnoyIndex<float>>;
template struct RecordCodec<AnnoyIndex<double>>;

}  // namespace brevanta
