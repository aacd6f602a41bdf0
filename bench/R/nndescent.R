# NN-Descent: build time to a k-nearest-neighbour graph (graph k = 30) and the
# graph's recall@30 against the exact graph, peak memory of the build, and
# recall@10 against queries per second over ef_search, at 8 and 1 threads,
# next to pynndescent (a second build in the same process is timed, so that its
# compilation is not counted; built at each setting of the sweep in
# bench/core/nndescent_peers.py, its time to the target graph recall is its
# fastest setting that reaches it; queried at its defaults) and faiss's
# IndexNNDescentFlat, measured in the same run. Two data sets, 10,000 held-out
# queries each: 100,000 x 128 clustered rows from the package's generator, and
# 60,000 x 784 clustered non-negative integers 0..255.
# A third set, blank784, times the build under Manhattan distance, whose seed
# graph comes from a kd forest: 70,000 blank-background images of 784 columns
# (60,000 built on), whose coordinates tie heavily, against the same rows with
# unit Gaussian noise added, so that nothing ties. Target: the images build
# within 1.5 x the noisy rows' time, at a like graph recall.
# Run from the repository root:
#   R_LIBS=.rlib Rscript bench/R/nndescent.R [clustered128|bytes784|blank784] [--scale=0.2]
# --scale shrinks both data sets (rows and queries) for a quick run.
source(file.path("bench", "R", "common.R"))

k <- 10L
k_graph <- 30L
ef_grid <- c(10L, 15L, 20L, 30L, 50L, 80L, 120L, 160L, 200L, 250L, 300L, 400L)  # 784 columns need more than 200 for 0.95
build_max_candidates <- c(15L)  # also timed besides the default (min(k_graph, 60))
deltas <- c(0.05, 0.03, 0.02, 0.01, 0.001)  # largest first: the first whose graph reaches the target counts
epsilons <- c(0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3)
search_ls <- c(10L, 20L, 40L, 80L, 160L)
graph_target <- 0.95
reps <- 3L

args <- commandArgs(trailingOnly = TRUE)
scale_arg <- grep("^--scale=", args, value = TRUE)
scale <- if (length(scale_arg)) as.numeric(sub("^--scale=", "", scale_arg[1])) else 1
only <- setdiff(args, scale_arg)
wanted <- function(name) !length(only) || name %in% only

# Peak resident memory of this process since the last reset, in bytes.
reset_peak <- function() try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub(paste0("^", field, ":\\s+([0-9]+) kB$"), "\\1", line)) * 1024
}

peer_script <- file.path("bench", "core", "nndescent_peers.py")
# NND_PEERS="pynndescent" leaves faiss out (its 1-thread builds take minutes).
peers <- Sys.getenv("NND_PEERS", "pynndescent,faiss")
have_python_peers <- function() {
  py <- Sys.which("python3")
  nzchar(py) && file.exists(peer_script) &&
    system2("/usr/bin/python3", c("-c", shQuote("import numpy, pynndescent, faiss")), stdout = FALSE,
            stderr = FALSE) == 0
}

run_data_set <- function(name, label, x) {
  set.seed(44)
  x <- x[sample.int(nrow(x)), ]
  s <- split_queries(x, round(10000 * scale), 43)
  data <- s$data
  queries <- s$queries
  n <- nrow(data)
  truth <- exact_truth(data, queries, k)
  # Each row's k_graph nearest other rows.
  ex <- rs_exhaustive_build(data, "euclidean", "float")
  graph_truth <- rs_exhaustive_self(ex, k_graph + 1L, FALSE, FALSE, FALSE)$idx
  graph_truth <- t(vapply(seq_len(n), function(i) setdiff(graph_truth[i, ], i)[seq_len(k_graph)], integer(k_graph)))
  rm(ex)
  gc(FALSE)

  builds <- list()
  curves <- list()
  add_build <- function(method, threads, setting, seconds, graph_recall, peak_mb) {
    builds[[length(builds) + 1]] <<- data.frame(method = method, threads = threads, setting = setting,
                                                build_s = seconds, graph_recall30 = graph_recall,
                                                peak_mb = peak_mb)
  }
  add_point <- function(method, threads, param, seconds, recall) {
    curves[[length(curves) + 1]] <<- data.frame(method = method, threads = threads, param = param,
                                                qps = nrow(queries) / seconds, recall = recall)
  }

  files <- NULL
  if (have_python_peers()) {
    files <- file.path(tempdir(), paste0("nnd_", name, c("_data.f32", "_queries.f32", "_truth.f32", "_graph.f32")))
    write_f32_matrix(data, files[1])
    write_f32_matrix(queries, files[2])
    write_f32_matrix(truth - 1, files[3])
    write_f32_matrix(graph_truth - 1, files[4])
  }

  for (threads in bench_threads()) {
    invisible(rs_set_threads(threads))
    # Builds at each delta until the graph reaches the target; the last index.
    build_to_target <- function(mc) {
      setting <- if (is.null(mc)) "" else paste0(" max_candidates=", mc)
      for (delta in deltas) {
        gc(FALSE)
        reset_peak()
        base <- status_kb("VmRSS")
        b <- timed(rs_nndescent_build(data, "euclidean", k_graph, delta, 0, NULL, mc, NULL, 42L, "float", FALSE))
        peak <- (status_kb("VmHWM") - base) / 2^20
        r <- recall_at(rs_nndescent_extract(b$value, k_graph, FALSE, FALSE, FALSE)$idx, graph_truth)
        add_build("brevanta nndescent", threads, paste0("delta=", delta, setting), b$seconds, r, peak)
        if (r >= graph_target) break
      }
      b$value
    }
    kept <- build_to_target(NULL)
    # Fewer candidates per node, a user's choice for a faster build; the index
    # above (default candidates) stays the one queried.
    for (mc in build_max_candidates) invisible(build_to_target(mc))
    for (ef in ef_grid) {
      q <- timed(rs_nndescent_query(kept, queries, k, ef, FALSE, FALSE, FALSE)$idx, reps = reps)
      add_point("brevanta nndescent", threads, ef, q$seconds, recall_at(q$value, truth))
    }
    rm(kept)
    gc(FALSE)

    if (!is.null(files)) {
      out <- system2("/usr/bin/python3", c(peer_script, files, threads, k_graph, k,
                                           paste(epsilons, collapse = ","), paste(search_ls, collapse = ","),
                                           peers, graph_target),
                     stdout = TRUE)
      for (line in out) {
        f <- strsplit(line, ",")[[1]]
        if (f[1] == "build")
          add_build(f[2], threads, f[4], as.numeric(f[5]), as.numeric(f[6]), as.numeric(f[7]))
        if (f[1] == "query") add_point(f[2], threads, as.numeric(f[4]), as.numeric(f[5]), as.numeric(f[6]))
      }
    }
  }
  invisible(rs_set_threads(0))
  unlink(files)

  build_table <- do.call(rbind, builds)
  curve_table <- do.call(rbind, curves)
  report(build_table, paste0("nndescent_", name, "_build"))
  report(curve_table, paste0("nndescent_", name, "_curves"))
  for (threads in bench_threads())
    plot_curves(curve_table[curve_table$threads == threads, ], paste0("nndescent_", name, "_t", threads),
                sprintf("%s, k = 10, %d thread(s)", label, threads))

  cat(sprintf("\n== %s: summary ==\n", label))
  to_target <- function(method, threads, default_only = FALSE) {
    d <- build_table[build_table$method == method & build_table$threads == threads &
                       build_table$graph_recall30 >= graph_target &
                       (!default_only | !grepl("max_candidates", build_table$setting)), ]
    if (nrow(d)) min(d$build_s) else NA_real_
  }
  at <- function(method, threads, target) qps_of(curve_table, method, target, threads)
  for (threads in bench_threads()) {
    ours <- to_target("brevanta nndescent", threads)
    py <- to_target("pynndescent", threads)
    setting_of <- function(method, seconds) {
      v <- build_table[build_table$method == method & build_table$threads == threads &
                         build_table$build_s == seconds & !is.na(seconds), "setting"]
      if (length(v)) v[1] else "no setting reaches it"
    }
    fa <- to_target("faiss", threads)
    cat(sprintf(paste0("threads %d: time to graph recall@30 >= %.2f: brevanta %.2fs [%s], pynndescent %.2fs [%s] ",
                       "(ratio %.2f, target <= 0.5), faiss %.2fs (ratio %.2f, target <= 1)\n"),
                threads, graph_target, ours, setting_of("brevanta nndescent", ours), py,
                setting_of("pynndescent", py),
                ours / py, fa, ours / fa))
    ours_default <- to_target("brevanta nndescent", threads, TRUE)
    cat(sprintf("  at the default max_candidates: brevanta %.2fs (ratio to pynndescent %.2f)\n", ours_default,
                ours_default / py))
    q <- at("brevanta nndescent", threads, 0.95)
    qp <- at("pynndescent", threads, 0.95)
    cat(sprintf("  QPS at recall 0.95: brevanta %.0f, pynndescent %.0f (ratio %.2f, target >= 1.2), faiss %.0f\n",
                q, qp, q / qp, at("faiss", threads, 0.95)))
  }
}

# Build time under Manhattan distance and graph recall@k_graph on 1,000 sampled
# rows, for the rows as they are and with unit Gaussian noise added.
manhattan_ties <- function(name, label, x) {
  set.seed(44)
  x <- x[sample.int(nrow(x)), ]
  data <- split_queries(x, round(10000 * scale), 43)$data
  noisy <- data + matrix(rnorm(length(data)), nrow(data))
  rows <- sort(sample.int(nrow(data), min(1000L, nrow(data))))
  builds <- list()
  for (threads in bench_threads()) {
    invisible(rs_set_threads(threads))
    for (set in c("as is", "noise added")) {
      y <- if (set == "as is") data else noisy
      ex <- rs_exhaustive_build(y, "manhattan", "float")
      want <- rs_exhaustive_query(ex, y[rows, , drop = FALSE], k_graph + 1L, FALSE, FALSE, FALSE)$idx
      want <- t(vapply(seq_along(rows), function(i) setdiff(want[i, ], rows[i])[seq_len(k_graph)],
                       integer(k_graph)))
      rm(ex)
      b <- timed(rs_nndescent_build(y, "manhattan", k_graph, 0.001, 0, NULL, NULL, NULL, 42L, "float", FALSE),
                 reps = reps)
      got <- rs_nndescent_extract(b$value, k_graph, FALSE, FALSE, FALSE)$idx[rows, , drop = FALSE]
      builds[[length(builds) + 1]] <- data.frame(data = set, threads = threads, build_s = b$seconds,
                                                 graph_recall = recall_at(got, want))
      rm(b)
      gc(FALSE)
    }
  }
  invisible(rs_set_threads(0))
  table <- do.call(rbind, builds)
  report(table, paste0("nndescent_", name, "_manhattan"))
  cat(sprintf("\n== %s: Manhattan build, %d rows ==\n", label, nrow(data)))
  for (threads in bench_threads()) {
    d <- table[table$threads == threads, ]
    cat(sprintf("threads %d: as is %.2fs, noise added %.2fs (ratio %.2f, target <= 1.5)\n", threads,
                d$build_s[1], d$build_s[2], d$build_s[1] / d$build_s[2]))
  }
}

if (wanted("clustered128"))
  run_data_set("clustered128", "100,000 x 128 clustered (90,000 indexed)",
               rs_data_clustered(as.integer(round(100000 * scale)), 128L, 100L, 42L)$data)
if (wanted("bytes784"))
  run_data_set("bytes784", "60,000 x 784 integers 0..255 (50,000 indexed)",
               clustered_bytes(round(60000 * scale), 784, 10, 7))
if (wanted("blank784"))
  manhattan_ties("blank784", "70,000 blank-background images 28 x 28",
                 blank_images(as.integer(round(70000 * scale)), 42L))
