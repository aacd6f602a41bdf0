/*
 * Serializes the IVF index. After the shared row fields come the centroids, their norms, the row
 * indices grouped by cell with their offsets, the cell count and the original ids, in one order
 * for both encode and decode. validate accepts only squared Euclidean and cosine metrics and
 * checks the cell tables through validate_cells.
 */
#include "ivf_record.hpp"

namespace brevanta {

template <Real T> void RecordCodec<IvfIndex<T>>::encode(PayloadWriter& w, const IvfIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
    write_float_list(w, ix.centroids);
    write_float_list(w, ix.centroids_norm);
    write_varint_list(w, ix.all_indices);
    write_varint_list(w, ix.offsets);
    write_varint(w, ix.nlist);
    write_varint_list(w, ix.original_ids);
}

template <Real T> IvfIndex<T> RecordCodec<IvfIndex<T>>::decode(PayloadReader& r) {
    IvfIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    ix.centroids = read_float_list<T>(r);
    ix.centroids_norm = read_float_list<T>(r);
    ix.all_indices = read_u64_list(r);
    ix.offsets = read_u64_list(r);
    ix.nlist = read_u64(r);
    ix.original_ids = read_u64_list(r);
    return ix;
}

template <Real T> void RecordCodec<IvfIndex<T>>::validate(const IvfIndex<T>& ix) {
    validate_rows(ix.vectors_flat, ix.dim, ix.n, &ix.norms, ix.metric,
                  {Dist::SquaredEuclidean, Dist::Cosine});
    validate_cells(ix.centroids, ix.offsets, ix.original_ids, ix.nlist, ix.dim, ix.n);
    // Centroid norms are stored only under cosine: with nlist 8, cosine needs 8 values and squared
    // Euclidean needs none.
    require(ix.centroids_norm.size() == (ix.metric == Dist::Cosine ? ix.nlist : 0),
            "centroids_norm must hold one value per cell under cosine distance and none otherwise");
}

template struct RecordCodec<IvfIndex<float>>;
template struct RecordCodec<IvfIndex<double>>;

}  // namespace brevanta
