#pragma once
// The seed forest that a neighbour-descent graph keeps for its entry points: an
// Annoy forest or a kd forest over the same rows, searched through one call
// whose answer lands in the caller's forest scratch either way.
#include <cstddef>
#include <optional>
#include <span>
#include <variant>

#include "annoy.hpp"
#include "kd_forest.hpp"

namespace brevanta {

template <Real T> using Forest = std::variant<AnnoyIndex<T>, KdTreeIndex<T>>;

// At most k (distance, caller id) pairs, ascending, in scratch.candidates;
// the earlier content is discarded. Without a budget, k * n_trees * 20 leaf
// entries are inspected. A query of the wrong width throws DimensionMismatch
// and leaves the scratch as it was.
template <Real T>
void forest_search(const Forest<T>& forest, std::span<const T> query, std::size_t k,
                   std::optional<std::size_t> search_budget, ForestSearchScratch<T>& scratch);

}  // namespace brevanta
