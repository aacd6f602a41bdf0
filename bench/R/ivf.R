# IVF: build time and recall@10 against queries per second over an nprobe
# sweep, next to faiss's IndexIVFFlat (python3-faiss) with the same nlist,
# training-sample size and k-means iterations, at 8 and 1 threads; and the
# k-means training alone (faiss.Kmeans) with its final inertia. Data: clustered
# rows from the package's generator, 10,000 held-out queries.
# Run from the repository root: R_LIBS=.rlib Rscript bench/R/ivf.R [n] [dim]
source(file.path("bench", "R", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
n_total <- if (length(args) >= 1) as.integer(args[1]) else 110000L
dim <- if (length(args) >= 2) as.integer(args[2]) else 128L
k <- 10L
iters <- 20L
nprobe_grid <- c(1L, 2L, 4L, 8L, 16L, 32L, 64L)

x <- clustered(n_total, dim, 100L, 7L)
s <- split_queries(x, min(10000L, n_total %/% 10L), 43)
data <- s$data
queries <- s$queries
nlist <- as.integer(floor(sqrt(nrow(data))))
sample <- min(256L * nlist, nrow(data), 250000L)
truth <- exact_truth(data, queries, k)

builds <- list()
curves <- list()
for (threads in bench_threads()) {
  rs_set_threads(threads)
  b <- timed(rs_ivf_build(data, "euclidean", nlist, iters, FALSE, 1L, "float", FALSE))
  builds[[length(builds) + 1]] <- data.frame(method = "brevanta", threads = threads, what = "ivf build",
                                             seconds = b$seconds)
  for (nprobe in nprobe_grid) {
    q <- timed(rs_ivf_query(b$value, queries, k, nprobe, FALSE, FALSE, FALSE), reps = 2L)
    curves[[length(curves) + 1]] <- data.frame(method = paste0("brevanta/", threads), threads = threads,
                                               nprobe = nprobe, qps = nrow(queries) / q$seconds,
                                               recall = recall_at(q$value$idx, truth))
  }
}
rs_set_threads(0)

python <- "/usr/bin/python3"
peer_ok <- file.exists(python) && system2(python, c("-c", shQuote("import faiss")), stdout = FALSE,
                                          stderr = FALSE) == 0
if (peer_ok) {
  files <- file.path(tempdir(), c("ivf_data.f32", "ivf_queries.f32", "ivf_truth.f32"))
  write_f32_matrix(data, files[1])
  write_f32_matrix(queries, files[2])
  write_f32_matrix(truth - 1, files[3])
  for (threads in bench_threads()) {
    out <- system2(python, c(file.path("bench", "core", "faiss_ivf_peer.py"), files, nlist, sample, iters, threads,
                             k, paste(nprobe_grid, collapse = ",")), stdout = TRUE)
    rows <- utils::read.csv(text = out, header = FALSE, col.names = c("what", "threads", "param", "seconds", "value"))
    for (i in seq_len(nrow(rows))) {
      r <- rows[i, ]
      if (r$what == "query") {
        curves[[length(curves) + 1]] <- data.frame(method = paste0("faiss/", threads), threads = threads,
                                                   nprobe = r$param, qps = nrow(queries) / r$seconds,
                                                   recall = r$value)
      } else {
        builds[[length(builds) + 1]] <- data.frame(method = "faiss", threads = threads,
                                                   what = if (r$what == "build") "ivf build" else "k-means",
                                                   seconds = r$seconds)
      }
    }
  }
}
curves <- do.call(rbind, curves)
report(do.call(rbind, builds), paste0("ivf_build_", dim))
report(curves, paste0("ivf_queries_", dim))
summary <- do.call(rbind, lapply(split(curves, curves$method), function(d) {
  data.frame(method = d$method[1], qps_at_0.95 = qps_at_recall(d$recall, d$qps, 0.95),
             qps_at_0.99 = qps_at_recall(d$recall, d$qps, 0.99))
}))
report(summary, paste0("ivf_summary_", dim))
plot_curves(curves, paste0("ivf_", dim), sprintf("IVF, %d x %d clustered, nlist %d", nrow(data), dim, nlist))
