#pragma once
// The SOAR index and its spill rule in an index file.
#include "../cpu/soar.hpp"
#include "record.hpp"

namespace brevanta {

// A variant index, then the parameter as an 8-byte float in both precisions.
void write_soar_rule(PayloadWriter& w, const SoarRule& rule);
SoarRule read_soar_rule(PayloadReader& r);

template <Real T> struct RecordCodec<SoarIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const SoarIndex<T>& ix);
    static SoarIndex<T> decode(PayloadReader& r);
    static void validate(const SoarIndex<T>& ix);
    static void derive(SoarIndex<T>& ix);
};

}  // namespace brevanta
