/*
 * Turns the exhaustive index into payload bytes and back: encode and decode walk the same five
 * fields in the same order, and validate then checks the decoded record through validate_rows.
 */
#include "exhaustive_record.hpp"

namespace brevanta {

template <Real T>
void RecordCodec<ExhaustiveIndex<T>>::encode(PayloadWriter& w, const ExhaustiveIndex<T>& ix) {
    write_float_list(w, ix.vectors_flat);
    write_varint(w, ix.dim);
    write_varint(w, ix.n);
    write_float_list(w, ix.norms);
    write_dist(w, ix.metric);
}

template <Real T> ExhaustiveIndex<T> RecordCodec<ExhaustiveIndex<T>>::decode(PayloadReader& r) {
    ExhaustiveIndex<T> ix;
    // No field carries a tag or length of its own, so this order must match encode's exactly or
    // every later field is misread.
    ix.vectors_flat = read_float_list<T>(r);
    ix.dim = read_u64(r);
    ix.n = read_u64(r);
    ix.norms = read_float_list<T>(r);
    ix.metric = read_dist(r);
    return ix;
}

template <Real T> void RecordCodec<ExhaustiveIndex<T>>::validate(const ExhaustiveIndex<T>& ix) {
    validate_rows(ix.vectors_flat, ix.dim, ix.n, &ix.norms, ix.metric);
}

template struct RecordCodec<ExhaustiveIndex<float>>;
template struct RecordCodec<ExhaustiveIndex<double>>;

}  // namespace brevanta
