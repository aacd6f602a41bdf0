/*
 * Serialises a kMkNN index record for index files in both precisions. encode writes the vectors,
 * the shape, the metric, the cell centroids and offsets, the caller ids and the squared distance
 * bounds in one fixed order, and decode reads them back in that same order. validate checks their
 * lengths against n, dim and nlist before any search reads them.
 */
#include "kmknn_record.hpp"

namespace brevanta {

template <Real T> void RecordCodec<KmknnIndex<T>>::encode(PayloadWriter& w, const KmknnIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_dist(w, ix.metric);
    write_float_list(w, ix.centroids);
    write_varint_list(w, ix.offsets);
    write_varint(w, ix.nlist);
    write_varint_list(w, ix.original_ids);
    write_float_list(w, ix.point_to_centroid_sq);
    write_float_list(w, ix.cluster_radii_sq);
    write_float(w, ix.max_cluster_radius_sq);
}

template <Real T> KmknnIndex<T> RecordCodec<KmknnIndex<T>>::decode(PayloadReader& r) {
    KmknnIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.metric = read_dist(r);
    ix.centroids = read_float_list<T>(r);
    ix.offsets = read_u64_list(r);
    ix.nlist = read_u64(r);
    ix.original_ids = read_u64_list(r);
    ix.point_to_centroid_sq = read_float_list<T>(r);
    ix.cluster_radii_sq = read_float_list<T>(r);
    ix.max_cluster_radius_sq = read_float<T>(r);
    return ix;
}

// No norms array is passed, so validate_rows checks only the row data, the shape and a metric of
// SquaredEuclidean or Cosine. The per-row and per-cell squared distances must then match n and
// nlist: for n = 1000 and nlist = 32 that is 1000 and 32 values.
template <Real T> void RecordCodec<KmknnIndex<T>>::validate(const KmknnIndex<T>& ix) {
    validate_rows<std::vector<T>>(ix.vectors_flat, ix.dim, ix.n, nullptr, ix.metric,
                                  {Dist::SquaredEuclidean, Dist::Cosine});
    validate_cells(ix.centroids, ix.offsets, ix.original_ids, ix.nlist, ix.dim, ix.n);
    require(ix.point_to_centroid_sq.size() == ix.n, "point_to_centroid_sq does not hold one value per row");
    require(ix.cluster_radii_sq.size() == ix.nlist, "cluster_radii_sq does not hold one value per cell");
}

template struct RecordCodec<KmknnIndex<float>>;
template struct RecordCodec<KmknnIndex<double>>;

}  // namespace brevanta
