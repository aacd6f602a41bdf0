#pragma once
// The query frame shared by every index kind: answers, results, progress.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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
    // `indent` opens each progress line: two spaces, one for the LSH query rows.
    explicit ProgressCounter(std::uint64_t total, std::string_view indent = "  ")
        : total_(total), indent_(indent) {}
    // One finished row: prints the progress line when the new count is a
    // multiple of 100,000.
    void step();
    // n finished rows at once: prints when the addition crosses a multiple.
    void advance(std::uint64_t n);

private:
    std::atomic<std::uint64_t> count_{0};
    std::uint64_t total_;
    std::string_view indent_;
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

// The driver frame: step(i) answers row i (or throws); rows run in parallel on
// the current pool and are collected in row order; the first failure wins.
template <Real T, class Step> KnnResult<T> run_query_rows(std::size_t nrows, bool return_dist, Step&& step) {
    std::vector<KnnRow<T>> rows = collect_rows(nrows, step);
    return into_result(std::move(rows), return_dist);
}

// When a verbose driver counts a row for its progress line: before its search
// starts (whatever the outcome) or after the search has answered.
enum class CountRow { BeforeSearch, AfterSearch };

// Answers rows 0 .. nrows with search(i) on the current pool, counting each
// row for the progress lines when verbose.
template <Real T, class Search>
KnnResult<T> drive_rows(std::size_t nrows, bool return_dist, bool verbose, CountRow when, Search&& search) {
    ProgressCounter progress(nrows);
    return run_query_rows<T>(nrows, return_dist, [&](std::size_t i) {
        if (verbose && when == CountRow::BeforeSearch) progress.step();
        KnnRow<T> row = search(i);
        if (verbose && when == CountRow::AfterSearch) progress.step();
        return row;
    });
}

// Every query row answered by search(row); the queries are freed once answered.
template <Real T, class Search>
KnnResult<T> query_rows(RowMatrix<T> queries, bool return_dist, bool verbose, CountRow when,
                        Search&& search) {
    KnnResult<T> out = drive_rows<T>(queries.nrows, return_dist, verbose, when, [&](std::size_t i) {
        return search(std::span<const T>(queries.row(i), queries.ncols));
    });
    queries = RowMatrix<T>{};
    return out;
}

// Every stored row (n rows of dim values) answered by search(row) as a query;
// row i's answer at position i.
template <Real T, class Search>
KnnResult<T> self_query_rows(const T* rows, std::size_t n, std::size_t dim, bool return_dist, bool verbose,
                             CountRow when, Search&& search) {
    return drive_rows<T>(n, return_dist, verbose, when,
                         [&](std::size_t i) { return search(std::span<const T>(rows + i * dim, dim)); });
}

// Answers given in stored order moved to the caller's rows: answer i goes to
// row caller_ids[i], for kinds that store their rows in an order of their own.
template <Real T>
KnnResult<T> into_caller_order(KnnResult<T> stored, const std::vector<std::size_t>& caller_ids) {
    const std::size_t n = stored.ids.size();
    if (caller_ids.size() != n) throw InternalError("stored position without a caller id");
    KnnResult<T> out;
    out.ids.resize(n);
    if (stored.dists) out.dists.emplace(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t id = caller_ids[i];
        if (id >= n) throw InternalError("caller id outside the index");
        out.ids[id] = std::move(stored.ids[i]);
        if (stored.dists) (*out.dists)[id] = std::move((*stored.dists)[i]);
    }
    return out;
}

}  // namespace brevanta
