# Developer probe for NN-Descent speed work: one data set of bench/R/nndescent.R,
# our side and pynndescent in the same run, interleaved, at one thread count.
# Data and truths are cached under a directory so that repeated runs skip them.
#   R_LIBS=.rlib taskset -c 2,3 Rscript bench/R/nndescent_probe.R clustered128 1 query [cache_dir]
#   ... build   (time to a graph of recall@30 >= 0.95; pynndescent's fastest
#                setting of the sweep in bench/core/nndescent_peers.py)
source(file.path("bench", "R", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
name <- args[1]
threads <- as.integer(args[2])
what <- args[3]
cache <- if (length(args) > 3) args[4] else file.path(tempdir(), "nndprobe")
dir.create(cache, showWarnings = FALSE, recursive = TRUE)
k <- 10L
k_graph <- 30L
ef_grid <- if (name == "bytes784") c(50L, 100L, 200L, 300L, 400L) else c(10L, 15L, 20L, 30L, 50L, 80L)
epsilons <- c(0, 0.02, 0.05, 0.1, 0.15, 0.2)

files <- file.path(cache, paste0(name, c("_data.f32", "_queries.f32", "_truth.f32", "_graph.f32")))
rds <- file.path(cache, paste0(name, ".rds"))
if (!file.exists(rds)) {
  x <- if (name == "clustered128") rs_data_clustered(100000L, 128L, 100L, 42L)$data else
    clustered_bytes(60000, 784, 10, 7)
  set.seed(44)
  x <- x[sample.int(nrow(x)), ]
  s <- split_queries(x, 10000, 43)
  truth <- exact_truth(s$data, s$queries, k)
  gt <- NULL
  if (what == "build") {
    ex <- rs_exhaustive_build(s$data, "euclidean", "float")
    gt <- rs_exhaustive_self(ex, k_graph + 1L, FALSE, FALSE, FALSE)$idx
    gt <- t(vapply(seq_len(nrow(s$data)), function(i) setdiff(gt[i, ], i)[seq_len(k_graph)], integer(k_graph)))
  } else gt <- matrix(0L, nrow(s$data), k_graph)
  write_f32_matrix(s$data, files[1]); write_f32_matrix(s$queries, files[2])
  write_f32_matrix(truth - 1, files[3]); write_f32_matrix(gt - 1, files[4])
  saveRDS(list(data = s$data, queries = s$queries, truth = truth, gt = gt), rds)
}
d <- readRDS(rds)
invisible(rs_set_threads(threads))
py <- function(which, target = 0) system2("/usr/bin/python3", c(file.path("bench", "core", "nndescent_peers.py"), files,
                                threads, k_graph, k, paste(epsilons, collapse = ","), "10", which, target), stdout = TRUE)
if (what == "query") {
  idx <- rs_nndescent_build(d$data, "euclidean", k_graph, 0.001, 0, NULL, NULL, NULL, 42L, "float", FALSE)
  best <- list()
  ours_runs <- function() for (rep in 1:3) for (ef in ef_grid) {
    q <- timed(rs_nndescent_query(idx, d$queries, k, ef, FALSE, FALSE, FALSE)$idx)
    key <- as.character(ef)
    if (is.null(best[[key]]) || q$seconds < best[[key]]$s) best[[key]] <<- list(s = q$seconds, r = recall_at(q$value, d$truth))
  }
  # Ours before and after the peer, so that both meet the same load.
  ours_runs()
  out <- py("pynndescent")
  ours_runs()
  ours <- data.frame(ef = ef_grid, qps = nrow(d$queries) / sapply(best, `[[`, "s"), recall = sapply(best, `[[`, "r"))
  print(ours)
  cat(out, sep = "\n")
  q <- do.call(rbind, lapply(strsplit(grep("^query", out, value = TRUE), ","), function(f) as.numeric(f[5:6])))
  peer <- data.frame(qps = nrow(d$queries) / q[, 1], recall = q[, 2])
  a <- qps_at_recall(ours$recall, ours$qps, 0.95); b <- qps_at_recall(peer$recall, peer$qps, 0.95)
  cat(sprintf("QPS@0.95 %s threads %d: ours %.0f pynndescent %.0f ratio %.2f\n", name, threads, a, b, a / b))
} else {
  ts <- c()
  for (rep in 1:2) {
    b <- timed(rs_nndescent_build(d$data, "euclidean", k_graph, 0.001, 0, NULL, NULL, NULL, 42L, "float", FALSE))
    ts <- c(ts, b$seconds)
  }
  g <- rs_nndescent_extract(b$value, k_graph, FALSE, FALSE, FALSE)$idx
  r <- recall_at(g, d$gt)
  out <- py("pynndescent", 0.95)
  cat(grep("^(build|to_target)", out, value = TRUE), sep = "\n")
  # pynndescent's fastest setting of its sweep whose graph reaches 0.95.
  pb <- as.numeric(strsplit(grep("^to_target", out, value = TRUE), ",")[[1]][5])
  cat(sprintf("BUILD %s threads %d: ours %.2fs (recall %.4f) pynndescent %.2fs ratio %.2f\n", name, threads, min(ts), r, pb, min(ts) / pb))
}
