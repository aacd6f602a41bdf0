#!/usr/bin/python3
"""pynndescent and faiss IndexNNDescentFlat on the benchmark's float32 files,
for bench/R/nndescent.R. Usage: nndescent_peers.py data queries truth graph_truth
threads k_graph k epsilons search_ls [methods [graph_target]]. truth holds each
query's k nearest rows, graph_truth each row's k_graph nearest other rows
(0-based). pynndescent is built at each setting of its sweep. Prints CSV lines:
what,method,threads,param,seconds,value,peak_mb; a "to_target" line gives
pynndescent's fastest build whose graph recall reaches graph_target (inf when
none does)."""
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


# pynndescent's build settings: its defaults, fewer candidates per join (as
# ours is also timed at 15), then more, and longer lists cut back to k_graph.
# At many columns its defaults stop short of a good graph, so the time to a
# graph of a given recall is its fastest setting that reaches it.
SWEEP = [
    {},
    {"max_candidates": 15},
    {"max_candidates": 60},
    {"max_candidates": 120},
    {"n_neighbors": 46},
    {"n_neighbors": 46, "max_candidates": 90},
    {"n_neighbors": 61},
]


def setting_label(setting):
    return ";".join(f"{k}={v}" for k, v in setting.items()) or "defaults"


def run_pynndescent(data, queries, truth, graph_truth, threads, k_graph, k, epsilons, target):
    from pynndescent import NNDescent

    def build(setting):
        args = {"n_neighbors": k_graph + 1, "n_jobs": threads, "random_state": 1}
        args.update(setting)
        # Queries run on every thread only when asked for.
        args["parallel_batch_queries"] = threads > 1
        t0 = time.perf_counter()
        index = NNDescent(data, **args)
        seconds = time.perf_counter() - t0
        graph = index.neighbor_graph[0]
        # Its lists start with the row itself; the other rows follow.
        others = np.array([[j for j in row if j != i][:k_graph] for i, row in enumerate(graph)])
        return index, seconds, recall(others, graph_truth)

    # The first build compiles; only later ones are timed.
    NNDescent(data[:2000], n_neighbors=k_graph + 1, n_jobs=threads, random_state=1)
    before = peak_mb()
    index, seconds, graph_recall = build({})
    print(f"build,pynndescent,{threads},defaults,{seconds},{graph_recall},{peak_mb() - before}", flush=True)
    # Every setting is tried, since the cheapest that reaches the target need
    # not be the first; peak memory only grows, so only the first counts it.
    # A target of 0 asks for the defaults alone.
    fastest = seconds if graph_recall >= target else float("inf")
    for setting in SWEEP[1:] if target > 0 else []:
        _, secs, r = build(setting)
        print(f"build,pynndescent,{threads},{setting_label(setting)},{secs},{r},nan", flush=True)
        if r >= target:
            fastest = min(fastest, secs)
    print(f"to_target,pynndescent,{threads},{target},{fastest},0,0", flush=True)
    # Queries go to the index built at its defaults, prepared as it prepares them.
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
    target = float(sys.argv[11]) if len(sys.argv) > 11 else 0.95
    if "pynndescent" in which:
        run_pynndescent(data, queries, truth, graph_truth, threads, k_graph, k, epsilons, target)
    if "faiss" in which:
        run_faiss(data, queries, truth, graph_truth, threads, k_graph, k, search_ls)


if __name__ == "__main__":
    main()
