#pragma once
// The query frame shared by every index kind: answers, results, progress.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
    if (return_dist)
        out.dists.emplace().reserve(rows.size());
    for (auto &r : rows) {
        out.ids.push_back(std::move(r.ids));
        if (return_dist) {
            for (T &d : r.dists)
                if (d < T(0))
                    d = T(0);
            out.dists->push_back(std::move(r.dists));
        }
    }
    return out;
}

// The driver frame: step(i) answers row i (or throws); rows run in parallel on
// the current pool and are collected in row order; the first failure wins.
template <Real T, class Step> KnnResult<T> run_query_rows(std::size_t nrows, bool return_dist, Step &&step) {
    std::vector<KnnRow<T>> rows = collect_rows(nrows, step);
    return into_result(std::move(rows), return_dist);
}

// When a verbose driver counts a row for its progress line: before its search
// starts (whatever the outcome) or after the search has answered.
enum class CountRow { BeforeSearch, AfterSearch };

// Answers rows 0 .. nrows with search(i) on the current pool, counting each
// row for the progress lines when verbose.
template <Real T, class Search>
KnnResult<T> drive_rows(std::size_t nrows, bool return_dist, bool verbose, CountRow when, Search &&search) {
    ProgressCounter progress(nrows);
    return run_query_rows<T>(nrows, return_dist, [&](std::size_t i) {
        if (verbose && when == CountRow::BeforeSearch)
            progress.step();
        KnnRow<T> row = search(i);
        if (verbose && when == CountRow::AfterSearch)
            progress.step();
        return row;
    });
}

// Every query row answered by search(row); the queries are freed once answered.
template <Real T, class Search>
KnnResult<T> query_rows(RowMatrix<T> queries, bool return_dist, bool verbose, CountRow when,
                        Search &&search) {
    KnnResult<T> out = drive_rows<T>(queries.nrows, return_dist, verbose, when, [&](std::size_t i) {
        return search(std::span<const T>(queries.row(i), queries.ncols));
    });
    queries = RowMatrix<T>{};
    return out;
}

// Every stored row (n rows of dim values) answered by search(row) as a query;
// row i's answer at position i.
template <Real T, class Search>
KnnResult<T> self_query_rows(const T *rows, std::size_t n, std::size_t dim, bool return_dist, bool verbose,
                             CountRow when, Search &&search) {
    return drive_rows<T>(n, return_dist, verbose, when,
                         [&](std::size_t i) { return search(std::span<const T>(rows + i * dim, dim)); });
}

// A self-query answered per stored position, moved to the caller's row
// order: the answer of position p becomes row original_ids[p].
template <Real T>
KnnResult<T> to_caller_order(KnnResult<T> res, const std::vector<std::uint64_t> &original_ids) {
    KnnResult<T> out;
    out.ids.resize(res.ids.size());
    for (std::size_t p = 0; p < res.ids.size(); ++p)
        out.ids[original_ids[p]] = std::move(res.ids[p]);
    if (res.dists) {
        out.dists.emplace(res.dists->size());
        for (std::size_t p = 0; p < res.dists->size(); ++p)
            (*out.dists)[original_ids[p]] = std::move((*res.dists)[p]);
    }
    return out;
}

} // namespace brevanta
