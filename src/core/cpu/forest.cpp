/*
 * Sends a seed-forest search to whichever index the variant holds, so the caller always reads the
 * answer from scratch.candidates. The Annoy branch fills the scratch itself. The kd branch returns
 * a row, which is then copied into the scratch as (distance, id) pairs.
 */
#include "forest.hpp"

#include <type_traits>

namespace brevanta {

template <Real T>
void forest_search(const Forest<T>& forest, std::span<const T> query, std::size_t k,
                   std::optional<std::size_t> search_budget, ForestSearchScratch<T>& scratch) {
    std::visit(
        [&](const auto& index) {
            if constexpr (std::is_same_v<std::decay_t<decltype(index)>, AnnoyIndex<T>>) {
                annoy_search(index, query, k, search_budget, scratch);
            } else {
                // Searched before the scratch is touched, so a failure leaves it as it was.
                KnnRow<T> row = kd_forest_search(index, query, k, search_budget);
                // Earlier candidates are discarded only here, once the search has returned, and
                // each id is widened to std::uint64_t as it is copied.
                scratch.candidates.clear();
                for (std::size_t i = 0; i < row.ids.size(); ++i)
                    scratch.candidates.push_back({row.dists[i], static_cast<std::uint64_t>(row.ids[i])});
            }
        },
        forest);
}

// Explicit instantiations for float and double, the only element types this file provides.
template void forest_search<float>(const Forest<float>&, std::span<const float>, std::size_t,
                                   std::optional<std::size_t>, ForestSearchScratch<float>&);
template void forest_search<double>(const Forest<double>&, std::span<const double>, std::size_t,
                                    std::optional<std::size_t>, ForestSearchScratch<double>&);

}  // namespace brevanta
