#!/usr/bin/python3
"""pynndescent and faiss IndexNNDescentFlat on the benchmark's float32 files,
for bench/R/nndescent.R. Usage: nndescent_peers.py data queries truth graph_truth
threads k_graph k epsilons search_ls. truth holds each query's k nearest rows,
graph_truth each row's k_graph nearest other rows (0-based). Prints CSV lines:
what,method,threads,param,seconds,value,peak_mb."""
import resource
import sys
import time

import numpy as np


def read_f32(path):
    with open(path, "rb") as f:
        rows, cols = np.frombuffer(f.read(16), dtype=np.float64).astype(np.int64)
        return np.frombuffer(f.read(), dtype=np.float32).reshape(rows, cols).copy()


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def recall(got, want):
    hits = sum(len(set(got[i]) & set(want[i])) for i in range(len(want)))
    return hits / want.size


def best_of(reps, f):
    best, value = float("inf"), None
    for _ in range(reps):
        t0 = time.perf_counter()
        value = f()
        best = min(best, time.perf_counter() - t0)
    return best, value


def run_pynndescent(data, queries, truth, graph_truth, threads, k_graph, k, epsilons):
    from pynndescent import NNDescent

    # The first build compiles; only the second one is timed.
    NNDescent(data[:2000], n_neighbors=k_graph + 1, n_jobs=threads, random_state=1)
    before = peak_mb()
    t0 = time.perf_counter()
    index = NNDescent(data, n_neighbors=k_graph + 1, n_jobs=threads, random_state=1)
    seconds = time.perf_counter() - t0
    graph = index.neighbor_graph[0]
    # Its lists start with the row itself; the other rows follow.
    others = np.array([[j for j in row if j != i][:k_graph] for i, row in enumerate(graph)])
    print(f"build,pynndescent,{threads},{k_graph},{seconds},{recall(others, graph_truth)},{peak_mb() - before}")
    t0 = time.perf_counter()
    index.prepare()
    print(f"prepare,pynndescent,{threads},0,{time.perf_counter() - t0},0,0")
    for eps in epsilons:
        secs, (ids, _) = best_of(3, lambda: index.query(queries, k=k, epsilon=eps))
        print(f"query,pynndescent,{threads},{eps},{secs},{recall(ids, truth)},0")


def run_faiss(data, queries, truth, graph_truth, threads, k_graph, k, search_ls):
    import faiss

    faiss.omp_set_num_threads(threads)
    n, d = data.shape
    before = peak_mb()
    index = faiss.IndexNNDescentFlat(d, k_graph)
    t0 = time.perf_counter()
    index.add(data)
    seconds = time.perf_counter() - t0
    graph = faiss.vector_to_array(index.nndescent.final_graph).reshape(n, -1)[:, :k_graph]
    print(f"build,faiss,{threads},{k_graph},{seconds},{recall(graph, graph_truth)},{peak_mb() - before}")
    for L in search_ls:
        index.nndescent.search_L = L
        secs, (_, ids) = best_of(2, lambda: index.search(queries, k))
        print(f"query,faiss,{threads},{L},{secs},{recall(ids, truth)},0")


def main():
    data, queries, truth, graph_truth = (read_f32(p) for p in sys.argv[1:5])
    threads, k_graph, k = (int(v) for v in sys.argv[5:8])
    epsilons = [float(v) for v in sys.argv[8].split(",")]
    search_ls = [int(v) for v in sys.argv[9].split(",")]
    truth = truth.astype(np.int64)
    graph_truth = graph_truth.astype(np.int64)
    which = sys.argv[10].split(",") if len(sys.argv) > 10 else ["pynndescent", "faiss"]
    if "pynndescent" in which:
        run_pynndescent(data, queries, truth, graph_truth, threads, k_graph, k, epsilons)
    if "faiss" in which:
        run_faiss(data, queries, truth, graph_truth, threads, k_graph, k, search_ls)


if __name__ == "__main__":
    main()
