#pragma once
// The exhaustive index in an index file.
#include "../cpu/exhaustive.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<ExhaustiveIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const ExhaustiveIndex<T>& ix);
    static ExhaustiveIndex<T> decode(PayloadReader& r);
    static void validate(const ExhaustiveIndex<T>& ix);
};

}  // namespace brevanta
