#pragma once
// The index handle that R holds: one variant per index kind, in kind order,
// each holding its record in one precision.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cpu/annoy.hpp"
#include "cpu/ball_tree.hpp"
#include "cpu/exhaustive.hpp"
#include "cpu/hnsw.hpp"
#include "cpu/ivf.hpp"
#include "cpu/kmknn.hpp"
#include "cpu/kd_forest.hpp"
#include "cpu/lsh.hpp"
#include "cpu/nndescent.hpp"
#include "cpu/nsg.hpp"
#include "cpu/rnn_descent.hpp"
#include "cpu/soar.hpp"
#include "cpu/vamana.hpp"
#include "utils/error.hpp"
#include "utils/input.hpp"

namespace brevanta {

// Adding a kind. New files: src/core/cpu/<kind>.hpp (the record and the entry
// points callers use; build steps that only tests drive go in
// <kind>_detail.hpp), src/core/cpu/<kind>.cpp (templates instantiated for float
// and double at its end), src/<kind>.cpp (its rs_<kind>_* routines),
// tests/core/<kind>_test.cpp and tests/testthat/test-<kind>.R. Lines edited:
// an #include of its header above; its .cpp joins src/sources.mk; its records in
// src/metadata.cpp and src/docs.cpp are checked against what it does. A graph
// kind searches through utils/graph_search.hpp with a scratch key of its own
// (an empty struct in its .cpp), and answers rows through the drivers of
// lib.hpp; the variant and ANN_KIND_NAMES below already hold every kind. Its
// saved record: src/core/persist/<kind>_record.hpp/.cpp (codec and load-time
// check), one #include in src/core/persist/records.hpp, and one entry in
// tests/testthat/helper-persist.R for the round trips and the corruption sweep.

template <template <class> class R> using PerPrecision = std::variant<R<float>, R<double>>;

using AnnIndex =
    std::variant<PerPrecision<ExhaustiveIndex>, PerPrecision<KmknnIndex>, PerPrecision<AnnoyIndex>,
                 PerPrecision<KdTreeIndex>, PerPrecision<BallTreeIndex>, PerPrecision<HnswIndex>,
                 PerPrecision<IvfIndex>, PerPrecision<SoarIndex>, PerPrecision<LSHIndex>,
                 PerPrecision<NNDescent>, PerPrecision<VamanaIndex>, PerPrecision<NsgIndex>,
                 PerPrecision<RnnDescentIndex>>;

inline constexpr std::string_view ANN_KIND_NAMES[] = {
    "exhaustive", "kmknn", "annoy",     "kdtree", "balltree", "hnsw",      "ivf",
    "soar",       "lsh",   "nndescent", "vamana", "nsg",      "rnndescent"};
static_assert(std::size(ANN_KIND_NAMES) == std::variant_size_v<AnnIndex>);

std::string_view kind_name(const AnnIndex& h) noexcept;
Precision precision_of(const AnnIndex& h) noexcept;
// (n, dim) of the record the handle holds.
std::pair<std::size_t, std::size_t> ann_index_shape(const AnnIndex& h) noexcept;

// The record of the kind a routine expects, or the kind-mismatch failure.
template <class Kind> const Kind& expect_kind(const AnnIndex& h, std::string_view want) {
    if (auto* p = std::get_if<Kind>(&h)) return *p;
    throw RoutineError("expected a '" + std::string(want) + "' index, got '" + std::string(kind_name(h)) +
                       "'");
}

}  // namespace brevanta
