#pragma once
// What the native probes share: the float32 matrix files bench/R/common.R
// writes (two doubles of shape, then the values row by row), comma-separated
// parameter lists, the clocks, and recall against the true neighbours.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace probe {

struct Matrix {
    std::size_t rows = 0, cols = 0;
    std::vector<float> values;
    float* row(std::size_t i) { return values.data() + i * cols; }
    const float* row(std::size_t i) const { return values.data() + i * cols; }
};

inline Matrix read_matrix(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    double shape[2];
    in.read(reinterpret_cast<char*>(shape), sizeof shape);
    Matrix m{static_cast<std::size_t>(shape[0]), static_cast<std::size_t>(shape[1]), {}};
    m.values.resize(m.rows * m.cols);
    in.read(reinterpret_cast<char*>(m.values.data()), static_cast<std::streamsize>(m.values.size() * 4));
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return m;
}

inline std::vector<std::size_t> parse_list(const std::string& s) {
    std::vector<std::size_t> out;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');) out.push_back(std::stoul(item));
    return out;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The process's CPU seconds: on a shared machine a steadier measure of one
// thread's work than the wall clock.
inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Recall@k of answers (a result with one id list per query) against the
// true neighbours' ids, k per row of truth.
template <class Result> double recall_at_k(const Result& res, const Matrix& truth, std::size_t k) {
    std::size_t hits = 0;
    for (std::size_t i = 0; i < res.ids.size(); ++i) {
        const float* want = truth.row(i);
        for (std::size_t id : res.ids[i]) hits += std::count(want, want + k, static_cast<float>(id));
    }
    return static_cast<double>(hits) / static_cast<double>(res.ids.size() * k);
}

// The best of reps runs of run() in seconds (the wall clock, or the process's
// CPU time when cpu) and the last run's result.
template <class Run> auto best_of(int reps, bool cpu, Run&& run) {
    double best = 1e300;
    decltype(run()) out{};
    for (int r = 0; r < reps; ++r) {
        const auto w0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        out = run();
        best = std::min(best, cpu ? cpu_seconds() - c0 : seconds_since(w0));
    }
    return std::make_pair(best, std::move(out));
}

}  // namespace probe
