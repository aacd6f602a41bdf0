#pragma once
// The query frame shared by every index kind: answers, results, progress.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/input.hpp"
#include "utils/parallelism.hpp"

namespace brevanta {

template <Real T> struct KnnRow {
    std::vector<std::size_t> ids;
    std::vector<T> dists;
};

template <Real T> struct KnnResult {
    std::vector<std::vector<std::size_t>> ids;
    std::optional<std::vector<std::vector<T>>> dists;
};

// Finished rows of one query call, shared by its workers.
class ProgressCounter {
public:
    explicit ProgressCounter(std::uint64_t total) : total_(total) {}
    // One finished row: prints the progress line when the new count is a
    // multiple of 100,000.
    void step();
    // n finished rows at once: prints when the addition crosses a multiple.
    void advance(std::uint64_t n);

private:
    std::atomic<std::uint64_t> count_{0};
    std::uint64_t total_;
};

// Splits the answers into a result; negative distances become 0 (NaN and -0
// stay). Without distances only the ids are kept.
template <Real T> KnnResult<T> into_result(std::vector<KnnRow<T>> rows, bool return_dist) {
    KnnResult<T> out;
    out.ids.reserve(rows.size());
    if (return_dist) out.dists.emplace().reserve(rows.size());
    for (auto& r : rows) {
        out.ids.push_back(std::move(r.ids));
        if (return_dist) {
            for (T& d : r.dists)
                if (d < T(0)) d = T(0);
            out.dists->push_back(std::move(r.dists));
        }
    }
    return out;
}

// Answers computed per stored position, moved to the caller's row order:
// the answer of position p becomes row original_ids[p].
template <Real T>
std::vector<KnnRow<T>> to_caller_order(std::vector<KnnRow<T>> rows, const std::vector<std::uint64_t>& original_ids) {
    std::vector<KnnRow<T>> out(rows.size());
    for (std::size_t p = 0; p < rows.size(); ++p) out[original_ids[p]] = std::move(rows[p]);
    return out;
}

// The driver frame: step(i) answers row i (or throws); rows run in parallel on
// the current pool and are collected in row order; the first failure wins.
template <Real T, class Step> KnnResult<T> run_query_rows(std::size_t nrows, bool return_dist, Step&& step) {
    std::vector<KnnRow<T>> rows = collect_rows(nrows, step);
    return into_result(std::move(rows), return_dist);
}

}  // namespace brevanta
