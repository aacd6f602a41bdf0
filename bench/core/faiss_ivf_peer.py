#!/usr/bin/python3
"""faiss IndexIVFFlat and faiss k-means on the benchmark's float32 files, for
bench/R/ivf.R. Usage: faiss_ivf_peer.py data queries truth nlist sample iters
threads k nprobe[,nprobe...]. Prints CSV lines: what,threads,param,seconds,value."""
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
    nlist, sample, iters, threads, k = (int(v) for v in sys.argv[4:9])
    nprobes = [int(v) for v in sys.argv[9].split(",")]
    faiss.omp_set_num_threads(threads)
    n, d = data.shape
    rng = np.random.default_rng(1)
    train = data[rng.choice(n, size=min(sample, n), replace=False)]

    km = faiss.Kmeans(d, nlist, niter=iters, seed=1, max_points_per_centroid=256)
    t0 = time.perf_counter()
    km.train(train)
    t = time.perf_counter() - t0
    print(f"kmeans,{threads},{nlist},{t},{km.obj[-1]}")

    quantizer = faiss.IndexFlatL2(d)
    index = faiss.IndexIVFFlat(quantizer, d, nlist)
    index.cp.niter = iters
    index.cp.max_points_per_centroid = 256
    t0 = time.perf_counter()
    index.train(train)
    index.add(data)
    print(f"build,{threads},{nlist},{time.perf_counter() - t0},0")
    truth = truth.astype(np.int64)
    for nprobe in nprobes:
        index.nprobe = nprobe
        best = float("inf")
        for _ in range(2):
            t0 = time.perf_counter()
            _, ids = index.search(queries, k)
            best = min(best, time.perf_counter() - t0)
        hits = sum(len(set(ids[i]) & set(truth[i])) for i in range(len(queries)))
        print(f"query,{threads},{nprobe},{best},{hits / truth.size}")


if __name__ == "__main__":
    main()
