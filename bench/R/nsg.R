# NSG: build time and recall@10 against queries per second over ef_search,
# next to faiss's IndexNSGFlat (python3-faiss) with the same r, kNN-graph k,
# build list width and candidate pool (faiss's defaults: r 32, k 64, L 64, C
# 132), its kNN graph built by NN-Descent as ours is, 8 threads each, measured
# in the same run. Two data sets, 10,000 held-out queries each: 100,000 x 128
# clustered rows from the package's generator, and 60,000 x 784 clustered
# non-negative integers 0..255.
# Run from the repository root:
#   R_LIBS=.rlib Rscript bench/R/nsg.R [clustered128|bytes784] [--scale=0.2]
# --scale shrinks every data set (rows and queries) for a quick look.
source(file.path("bench", "R", "common.R"))

k <- 10L
r <- 32L
knn_k <- 64L
l_build <- 64L
c_pool <- 132L
threads <- 8L
# Up to 600: at 784 columns neither side reaches recall 0.99 below 300.
ef_grid <- c(10L, 15L, 20L, 30L, 40L, 60L, 80L, 120L, 160L, 200L, 300L, 400L, 600L)
reps <- 2L

args <- commandArgs(trailingOnly = TRUE)
scale_arg <- grep("^--scale=", args, value = TRUE)
scale <- if (length(scale_arg)) as.numeric(sub("^--scale=", "", scale_arg)) else 1
only <- setdiff(args, scale_arg)

python <- "/usr/bin/python3"
peer_ok <- file.exists(python) && system2(python, c("-c", shQuote("import faiss")), stdout = FALSE,
                                          stderr = FALSE) == 0

run_data_set <- function(name, label, x, n_query) {
  set.seed(44)
  x <- x[sample.int(nrow(x)), ]
  s <- split_queries(x, n_query, 43)
  data <- s$data
  queries <- s$queries
  truth <- exact_truth(data, queries, k)
  builds <- list()
  curves <- list()
  add_point <- function(method, ef, seconds, recall) {
    curves[[length(curves) + 1]] <<- data.frame(method = method, ef = ef, qps = nrow(queries) / seconds,
                                                recall = recall)
  }

  invisible(rs_set_threads(threads))
  b <- timed(rs_nsg_build(data, "euclidean", r, l_build, c_pool, knn_k, 42L, "float", FALSE))
  builds[[1]] <- data.frame(method = "brevanta nsg", build_s = b$seconds)
  for (ef in ef_grid) {
    q <- timed(rs_nsg_query(b$value, queries, k, ef, FALSE, FALSE, FALSE)$idx, reps = reps)
    add_point("brevanta nsg", ef, q$seconds, recall_at(q$value, truth))
  }
  rm(b)
  gc(FALSE)
  invisible(rs_set_threads(0))

  if (peer_ok) {
    files <- file.path(tempdir(), paste0("nsg_", name, c("_data.f32", "_queries.f32", "_truth.f32")))
    write_f32_matrix(data, files[1])
    write_f32_matrix(queries, files[2])
    write_f32_matrix(truth - 1, files[3])
    out <- system2(python, c(file.path("bench", "core", "faiss_nsg_peer.py"), files, r, knn_k, l_build, c_pool, 1L,
                             threads, k, paste(ef_grid, collapse = ",")), stdout = TRUE)
    rows <- utils::read.csv(text = out, header = FALSE, col.names = c("what", "threads", "param", "seconds", "value"))
    for (i in seq_len(nrow(rows))) {
      p <- rows[i, ]
      if (p$what == "build") {
        builds[[length(builds) + 1]] <- data.frame(method = "faiss nsg", build_s = p$seconds)
      } else {
        add_point("faiss nsg", p$param, p$seconds, p$value)
      }
    }
    unlink(files)
  }

  build_table <- do.call(rbind, builds)
  curve_table <- do.call(rbind, curves)
  report(build_table, paste0("nsg_", name, "_build"))
  report(curve_table, paste0("nsg_", name, "_curves"))
  plot_curves(curve_table, paste0("nsg_", name), sprintf("%s, k = 10, %d threads", label, threads))

  at <- function(method, target) qps_of(curve_table, method, target)
  build_s <- function(method) build_seconds_of(build_table, method)
  ours <- build_s("brevanta nsg")
  cat(sprintf("\n== %s: summary ==\nbuild brevanta %.2fs, faiss %.2fs (ratio %.2f, target <= 0.5)\n", label, ours,
              build_s("faiss nsg"), ours / build_s("faiss nsg")))
  for (target in c(0.95, 0.99)) {
    q <- at("brevanta nsg", target)
    cat(sprintf("  QPS at recall %.2f: brevanta %.0f, faiss %.0f (ratio %.2f, target >= 1.2)\n", target, q,
                at("faiss nsg", target), q / at("faiss nsg", target)))
  }
}

wanted <- function(name) !length(only) || name %in% only
n_query <- max(100L, as.integer(round(10000 * scale)))
if (wanted("clustered128")) {
  n <- as.integer(round(100000 * scale))
  run_data_set("clustered128", sprintf("%s x 128 clustered (%s indexed)", format(n, big.mark = ","),
                                       format(n - n_query, big.mark = ",")),
               rs_data_clustered(n, 128L, 100L, 42L)$data, n_query)
}
if (wanted("bytes784")) {
  n <- as.integer(round(60000 * scale))
  run_data_set("bytes784", sprintf("%s x 784 integers 0..255 (%s indexed)", format(n, big.mark = ","),
                                   format(n - n_query, big.mark = ",")),
               clustered_bytes(n, 784, 10, 7), n_query)
}
