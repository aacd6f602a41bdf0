/*
 * Serialises an LSH index record; encode and decode share one field order. The bucket offsets and
 * ids are stored as varints and read back as 32-bit lists. validate ties every array length to the
 * hash widths, the table count, n and dim, so that a search indexing a table's offsets or a
 * bucket's members stays inside the arrays.
 */
#include "lsh_record.hpp"

namespace brevanta {

template <Real T> void RecordCodec<LSHIndex<T>>::encode(PayloadWriter& w, const LSHIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
    write_float_list(w, ix.random_vecs);
    write_float_list(w, ix.boundaries);
    write_varint_list(w, ix.bucket_offsets);
    write_varint_list(w, ix.bucket_ids);
    write_varint(w, ix.num_tables);
    write_varint(w, ix.bits_per_hash);
    write_varint(w, ix.n_proj);
    write_varint(w, ix.slot_bits);
    write_varint(w, ix.n_buckets);
    write_varint_list(w, ix.original_ids);
}

template <Real T> LSHIndex<T> RecordCodec<LSHIndex<T>>::decode(PayloadReader& r) {
    LSHIndex<T> ix;
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    ix.random_vecs = read_float_list<T>(r);
    ix.boundaries = read_float_list<T>(r);
    ix.bucket_offsets = read_u32_list(r);
    ix.bucket_ids = read_u32_list(r);
    ix.num_tables = read_u64(r);
    ix.bits_per_hash = read_u64(r);
    ix.n_proj = read_u64(r);
    ix.slot_bits = read_u64(r);
    ix.n_buckets = read_u64(r);
    ix.original_ids = read_u64_list(r);
    return ix;
}

template <Real T> void RecordCodec<LSHIndex<T>>::validate(const LSHIndex<T>& ix) {
    const std::size_t n = ix.n;
    validate_rows(ix.vectors_flat, ix.dim, n, &ix.norms, ix.metric, {Dist::SquaredEuclidean, Dist::Cosine});
    // The widths first, so that no shift below reaches 32 bits.
    const std::size_t bits = ix.slot_bits * ix.n_proj;
    // The widths are bounded before n_buckets is compared with a shift. For slot_bits = 2 and
    // n_proj = 3, bits = 6, which must not exceed bits_per_hash, so n_buckets must be 64.
    require(ix.slot_bits >= 1 && ix.n_proj >= 1 && ix.slot_bits <= LSH_MAX_BITS_PER_HASH &&
                ix.n_proj <= LSH_MAX_BITS_PER_HASH && bits <= ix.bits_per_hash &&
                ix.bits_per_hash <= LSH_MAX_BITS_PER_HASH,
            "slot_bits * n_proj must be at least 1 and at most bits_per_hash, itself at most 20");
    require(ix.n_buckets == std::size_t{1} << bits, "n_buckets is not 2^(slot_bits * n_proj)");
    std::size_t p_count = 0, values = 0;
    // Each product goes through mul_fits, so an overflowing count read from the file fails the
    // check instead of wrapping. With 4 tables, 3 projections and dim 8, random_vecs must hold 96
    // values.
    require(mul_fits(ix.num_tables, ix.n_proj, p_count) && mul_fits(p_count, ix.dim, values) &&
                ix.random_vecs.size() == values,
            "random_vecs does not hold num_tables * n_proj * dim values");
    // A projection with slot_bits = 2 is cut into 4 slots by 3 boundaries, so f = 3 values per
    // projection.
    const std::size_t f = (std::size_t{1} << ix.slot_bits) - 1;
    require(mul_fits(p_count, f, values) && ix.boundaries.size() == values,
            "boundaries do not hold 2^slot_bits - 1 values per projection");
    require(mul_fits(ix.num_tables, ix.n_buckets + 1, values) && ix.bucket_offsets.size() == values,
            "bucket_offsets does not hold n_buckets + 1 offsets per table");
    require(mul_fits(ix.num_tables, n, values) && ix.bucket_ids.size() == values,
            "bucket_ids does not hold n ids per table");
    // The sizes were checked above, so each table's n_buckets + 1 offsets lie inside
    // bucket_offsets. Each run must start at 0, end at n and never fall, which keeps every
    // bucket's member range within that table's n ids.
    for (std::size_t t = 0; t < ix.num_tables; ++t) {
        const std::uint32_t* off = ix.bucket_offsets.data() + t * (ix.n_buckets + 1);
        bool ok = off[0] == 0 && off[ix.n_buckets] == n;
        for (std::size_t c = 0; ok && c < ix.n_buckets; ++c) ok = off[c] <= off[c + 1];
        require(ok, "bucket_offsets of a table must rise from 0 to n");
    }
    require(ids_below(ix.bucket_ids, n, false), "a bucket member is not a stored row");
    // Self-queries write each row's answer at its caller id.
    require(is_row_permutation(ix.original_ids, n), "original_ids is not a permutation of the rows");
}

template struct RecordCodec<LSHIndex<float>>;
template struct RecordCodec<LSHIndex<double>>;

}  // namespace brevanta
