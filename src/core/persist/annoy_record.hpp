#pragma once
// The Annoy forest in an index file.
#include "../cpu/annoy.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<AnnoyIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const AnnoyIndex<T>& ix);
    static AnnoyIndex<T> decode(PayloadReader& r);
    static void validate(const AnnoyIndex<T>& ix);
};

}  // namespace brevanta
