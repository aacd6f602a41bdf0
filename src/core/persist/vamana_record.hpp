#pragma once
// The Vamana index in an index file.
#include "../cpu/vamana.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<VamanaIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const VamanaIndex<T>& ix);
    static VamanaIndex<T> decode(PayloadReader& r);
    static void validate(const VamanaIndex<T>& ix);
};

}  // namespace brevanta
