#pragma once
// The kd forest in an index file.
#include "../cpu/kd_forest.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<KdTreeIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const KdTreeIndex<T>& ix);
    static KdTreeIndex<T> decode(PayloadReader& r);
    static void validate(const KdTreeIndex<T>& ix);
};

}  // namespace brevanta
