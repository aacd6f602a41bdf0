#!/usr/bin/python3
"""faiss IndexNSGFlat on the benchmark's float32 files, for bench/R/nsg.R.
Usage: faiss_nsg_peer.py data queries truth r knn_k l_build c build_type threads
k search_L[,search_L...]. build_type 1 builds the kNN graph by NN-Descent, 0 by
brute force. Prints CSV lines: what,threads,param,seconds,value."""
import sys
import time

import numpy as np
import faiss


def read_f32(path):
    with open(path, "rb") as f:
        rows, cols = np.frombuffer(f.read(16), dtype=np.float64).astype(np.int64)
        return np.frombuffer(f.read(), dtype=np.float32).reshape(rows, cols).copy()


def main():
    data, queries, truth = (read_f32(p) for p in sys.argv[1:4])
    r, knn_k, l_build, c, build_type, threads, k = (int(v) for v in sys.argv[4:11])
    widths = [int(v) for v in sys.argv[11].split(",")]
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexNSGFlat(data.shape[1], r)
    index.GK = knn_k
    index.build_type = build_type
    index.nsg.L = l_build
    index.nsg.C = c
    t0 = time.perf_counter()
    index.add(data)
    print(f"build,{threads},{r},{time.perf_counter() - t0},0")
    truth = truth.astype(np.int64)
    for width in widths:
        index.nsg.search_L = width
        best = float("inf")
        for _ in range(2):
            t0 = time.perf_counter()
            _, ids = index.search(queries, k)
            best = min(best, time.perf_counter() - t0)
        hits = sum(len(set(ids[i]) & set(truth[i])) for i in range(len(queries)))
        print(f"query,{threads},{width},{best},{hits / truth.size}")


if __name__ == "__main__":
    main()
