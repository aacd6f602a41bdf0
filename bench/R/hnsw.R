# HNSW: build time at 8 and 1 threads, and recall@10 against queries per second
# over ef_search 10..400, next to native hnswlib (bench/core/hnswlib_peer, built
# with -O3 -march=native) and RcppHNSW, all with m = 16, ef_construction = 200
# and the same thread count, measured in the same run. Two data sets, 10,000
# held-out queries each: 100,000 x 128 clustered rows from the package's
# generator, and 60,000 x 784 clustered non-negative integers 0..255.
# Run from the repository root: R_LIBS=.rlib Rscript bench/R/hnsw.R [clustered128|bytes784]
source(file.path("bench", "R", "common.R"))

k <- 10L
m <- 16L
ef_construction <- 200L
ef_grid <- c(10L, 15L, 20L, 30L, 40L, 60L, 80L, 120L, 160L, 200L, 300L, 400L)
reps <- 3L  # every timing is the best of three: the machine may be shared

# The native peer: the bench build's binary, built on demand; without CMake's
# bench preset (it needs Google Benchmark) it is compiled directly.
hnswlib_peer <- function() {
  bin <- file.path("build", "bench", "bench", "core", "hnswlib_peer")
  if (!file.exists("/usr/include/hnswlib/hnswlib.h")) return(NULL)
  if (!file.exists(bin)) {
    ok <- system2("cmake", c("--preset", "bench"), stdout = FALSE, stderr = FALSE) == 0 &&
      system2("cmake", c("--build", file.path("build", "bench"), "--target", "hnswlib_peer"),
              stdout = FALSE, stderr = FALSE) == 0
    if (!ok) {
      bin <- file.path(tempdir(), "hnswlib_peer")
      system2("g++", c("-std=c++17", "-O3", "-march=native", "-o", bin,
                       file.path("bench", "core", "hnswlib_peer.cpp"), "-pthread"))
    }
  }
  if (file.exists(bin)) bin else NULL
}

# Resident memory of this process, in bytes.
rss_bytes <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:\\s+([0-9]+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE))) * 1024
}

# Growth of resident memory while `expr` builds an index that stays alive.
with_memory <- function(expr) {
  gc(FALSE)
  before <- rss_bytes()
  value <- eval.parent(substitute(timed(expr)))
  gc(FALSE)
  c(value, list(bytes = rss_bytes() - before))
}

run_data_set <- function(name, label, x) {
  # One fixed row order for everyone: the generator's order is not random, and
  # a build that inserts in row order would be judged on it.
  set.seed(44)
  x <- x[sample.int(nrow(x)), ]
  s <- split_queries(x, 10000, 43)
  data <- s$data
  queries <- s$queries
  n <- nrow(data)
  truth <- exact_truth(data, queries, k)
  builds <- list()
  curves <- list()
  add_build <- function(method, threads, seconds, bytes) {
    # Printed as it happens: the whole run takes a while.
    cat(sprintf("%s: build %s, %d thread(s): %.2fs\n", name, method, threads, seconds))
    builds[[length(builds) + 1]] <<- data.frame(method = method, threads = threads, build_s = seconds,
                                                bytes_per_row = bytes / n)
  }
  add_point <- function(method, threads, ef, seconds, recall) {
    curves[[length(curves) + 1]] <<- data.frame(method = method, threads = threads, ef = ef,
                                                qps = nrow(queries) / seconds, recall = recall)
  }
  run_query <- function(method, threads, ef, call) {
    q <- eval.parent(substitute(timed(call, reps = reps)))
    add_point(method, threads, ef, q$seconds, recall_at(q$value, truth))
  }

  peer <- hnswlib_peer()
  files <- NULL
  if (!is.null(peer)) {
    files <- file.path(tempdir(), paste0(name, c("_data.f32", "_queries.f32", "_truth.f32")))
    write_f32_matrix(data, files[1])
    write_f32_matrix(queries, files[2])
    write_f32_matrix(truth - 1, files[3])
  }

  for (threads in bench_threads()) {
    invisible(rs_set_threads(threads))
    b <- with_memory(rs_hnsw_build(data, "euclidean", m, ef_construction, 42L, "float", FALSE))
    add_build("brevanta hnsw", threads, b$seconds, b$bytes)
    for (ef in ef_grid)
      run_query("brevanta hnsw", threads, ef, rs_hnsw_query(b$value, queries, k, ef, FALSE, FALSE, FALSE)$idx)
    rm(b)
    gc(FALSE)

    if (!is.null(peer)) {
      out <- system2(peer, c(files, m, ef_construction, threads, k, paste(rep(ef_grid, reps), collapse = ",")),
                     stdout = TRUE)
      fields <- function(prefix) strsplit(sub(prefix, "", grep(prefix, out, value = TRUE)), " ")
      build <- fields("^build ")[[1]]
      add_build("hnswlib (native)", threads, as.numeric(build[1]), as.numeric(build[3]))
      pts <- do.call(rbind, lapply(fields("^ef "), function(f) as.numeric(f[c(1, 3, 5)])))
      for (ef in ef_grid) {
        p <- pts[pts[, 1] == ef, , drop = FALSE]
        best <- which.max(p[, 2])
        add_point("hnswlib (native)", threads, ef, nrow(queries) / p[best, 2], p[best, 3])
      }
    }

    if (requireNamespace("RcppHNSW", quietly = TRUE)) {
      b <- with_memory(RcppHNSW::hnsw_build(data, distance = "l2", M = m, ef = ef_construction,
                                            progress = "none", n_threads = threads))
      add_build("hnswlib (RcppHNSW)", threads, b$seconds, b$bytes)
      for (ef in ef_grid)
        run_query("hnswlib (RcppHNSW)", threads, ef,
                  RcppHNSW::hnsw_search(queries, b$value, k, ef = ef, progress = "none", n_threads = threads)$idx)
      rm(b)
      gc(FALSE)
    }
  }
  invisible(rs_set_threads(0))
  unlink(files)

  build_table <- do.call(rbind, builds)
  curve_table <- do.call(rbind, curves)
  report(build_table, paste0("hnsw_", name, "_build"))
  report(curve_table, paste0("hnsw_", name, "_curves"))
  for (threads in bench_threads())
    plot_curves(curve_table[curve_table$threads == threads, ], paste0("hnsw_", name, "_t", threads),
                sprintf("%s, k = 10, %d thread(s)", label, threads))

  # The record's own bytes per row: the row, its share of the slots (m per
  # layer above 0 and 2m on layer 0, with on average 1 / (m - 1) upper layers
  # per node), its offset, level and original id.
  layout <- 4 * ncol(data) + 4 * m * (2 + 1 / (m - 1)) + 8 + 1 + 8
  cat(sprintf("\n== %s: summary ==\nbrevanta index bytes per row by layout: %.0f (%d of them the row itself)\n",
              label, layout, 4L * ncol(data)))
  at <- function(method, threads, target) qps_of(curve_table, method, target, threads)
  build_s <- function(method, threads) build_seconds_of(build_table, method, threads)
  for (threads in bench_threads()) {
    ours <- build_s("brevanta hnsw", threads)
    cat(sprintf("threads %d: build brevanta %.2fs, hnswlib native %.2fs (ratio %.2f, target <= 1), RcppHNSW %.2fs\n",
                threads, ours, build_s("hnswlib (native)", threads), ours / build_s("hnswlib (native)", threads),
                build_s("hnswlib (RcppHNSW)", threads)))
    for (target in c(0.95, 0.99)) {
      q <- at("brevanta hnsw", threads, target)
      cat(sprintf("  QPS at recall %.2f: brevanta %.0f, hnswlib native %.0f (ratio %.2f, target >= 1.2), RcppHNSW %.0f\n",
                  target, q, at("hnswlib (native)", threads, target), q / at("hnswlib (native)", threads, target),
                  at("hnswlib (RcppHNSW)", threads, target)))
    }
  }
}

# Both data sets by default; name one (clustered128 or bytes784) to run it alone.
only <- commandArgs(trailingOnly = TRUE)
wanted <- function(name) !length(only) || name %in% only
if (wanted("clustered128"))
  run_data_set("clustered128", "100,000 x 128 clustered (90,000 indexed)",
               rs_data_clustered(100000L, 128L, 100L, 42L)$data)
if (wanted("bytes784"))
  run_data_set("bytes784", "60,000 x 784 integers 0..255 (50,000 indexed)", clustered_bytes(60000, 784, 10, 7))
