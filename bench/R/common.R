# Shared pieces of the R benchmarks: data, truth, timing, recall, reporting.
# Figures are ratios to peers measured in the same run; absolute times vary.
suppressPackageStartupMessages(library(brevanta))

# Thread counts to measure: 8 and 1 by default; BENCH_THREADS="8" (comma
# separated) narrows a run to what is being looked at.
bench_threads <- function() {
  wanted <- Sys.getenv("BENCH_THREADS", "8,1")
  unique(as.integer(strsplit(wanted, ",", fixed = TRUE)[[1]]))
}

results_dir <- function() {
  dir <- file.path("bench", "results")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  dir
}

# The wall clock in seconds, to the microsecond: proc.time() counts whole
# milliseconds, too coarse for a batch of queries that takes 30 ms.
wall_seconds <- function() as.numeric(Sys.time())

# Elapsed seconds of an expression (best of `reps` runs) and its value. With
# `fill` seconds given, an expression that ends in under 0.2 s (a batch of
# fast queries) runs again until about that long has been spent on it, at
# most 40 runs, so that one stall or wake-up does not decide its figure. Only
# for comparisons among our own kinds: the peers time themselves, best of
# `reps`, and more runs on one side only would favour it.
timed <- function(expr, reps = 1L, fill = 0) {
  expr <- substitute(expr)
  env <- parent.frame()
  best <- Inf
  value <- NULL
  runs <- 0L
  spent <- 0
  while (runs < reps || (best < 0.2 && spent < fill && runs < 40L)) {
    gc(FALSE)
    t0 <- wall_seconds()
    value <- eval(expr, env)
    took <- wall_seconds() - t0
    best <- min(best, took)
    spent <- spent + took
    runs <- runs + 1L
  }
  list(value = value, seconds = best)
}

has_routine <- function(name) {
  f <- get0(name, envir = asNamespace("brevanta"))
  if (is.null(f)) return(FALSE)
  # Routines not built yet refuse every call; the others refuse NULL arguments
  # with a conversion error.
  probe <- tryCatch(do.call(f, rep(list(NULL), length(formals(f)))), error = conditionMessage)
  !identical(probe, paste(name, "is not available yet"))
}

# Gaussian clusters: the package's generator when it exists.
clustered <- function(n, dim, n_clusters, seed) {
  if (has_routine("rs_data_clustered")) return(rs_data_clustered(n, dim, n_clusters, seed)$data)
  set.seed(seed)
  centres <- matrix(rnorm(n_clusters * dim, sd = 3), n_clusters, dim)
  centres[sample.int(n_clusters, n, replace = TRUE), ] + matrix(rnorm(n * dim), n, dim)
}

# Non-negative integers 0..255 in clusters, shaped like image data.
clustered_bytes <- function(n, dim, n_clusters, seed) {
  set.seed(seed)
  centres <- matrix(runif(n_clusters * dim, 0, 255), n_clusters, dim)
  x <- centres[sample.int(n_clusters, n, replace = TRUE), ] + matrix(rnorm(n * dim, sd = 40), n, dim)
  pmin(pmax(round(x), 0), 255)
}

# Blank-background images: 28 x 28 integers 0..255, ten textured ellipses on
# a zero background, each row one of them shifted by about 1.5 pixels and
# scaled by 0.8-1.2. Most values are 0 and most columns have median 0, so
# coordinates tie heavily, as in scanned digits, count tables or one-hot blocks;
# the textures saturate at 255, so many columns share the widest spread.
blank_images <- function(n, seed) {
  set.seed(seed)
  side <- 28L
  shapes <- data.frame(a = runif(10, 6.5, 10.5), b = runif(10, 4.5, 7.5), angle = runif(10, 0, pi),
                       fx = runif(10, 0.3, 1.2), fy = runif(10, 0.3, 1.2), phase = runif(10, 0, 2 * pi))
  # Pixel p of a row is (row (p - 1) %/% side, column (p - 1) %% side), centred.
  px <- rep(seq_len(side), times = side) - (side + 1) / 2
  py <- rep(seq_len(side), each = side) - (side + 1) / 2
  one_block <- function(m) {
    sh <- shapes[sample.int(10L, m, replace = TRUE), ]
    s <- runif(m, 0.8, 1.2)
    x <- outer(-rnorm(m, sd = 1.5), px, "+")
    y <- outer(-rnorm(m, sd = 1.5), py, "+")
    ca <- cos(sh$angle)
    sa <- sin(sh$angle)
    u <- (x * ca + y * sa) / s
    v <- (y * ca - x * sa) / s
    inside <- (u / sh$a)^2 + (v / sh$b)^2 <= 1
    texture <- 170 + 130 * sin(u * sh$fx + sh$phase) * cos(v * sh$fy) + rnorm(length(u), sd = 10)
    ifelse(inside, pmin(pmax(round(texture), 1), 255), 0)
  }
  blocks <- lapply(diff(c(seq(0L, n, by = 10000L), if (n %% 10000L) n)), one_block)
  do.call(rbind, blocks)
}

# Rows split into data and held-out queries.
split_queries <- function(x, n_query, seed) {
  set.seed(seed)
  q <- sample.int(nrow(x), n_query)
  list(data = x[-q, , drop = FALSE], queries = x[q, , drop = FALSE])
}

exact_truth <- function(data, queries, k, metric = "euclidean") {
  h <- rs_exhaustive_build(data, metric, "float")
  rs_exhaustive_query(h, queries, k, FALSE, FALSE, FALSE)$idx
}

recall_at <- function(approx, truth) {
  if (has_routine("rs_knn_recall")) return(rs_knn_recall(truth, approx))
  hits <- vapply(seq_len(nrow(truth)), function(i) sum(approx[i, ] %in% truth[i, ]), 0)
  sum(hits) / length(truth)
}

# The rows of one method in a result table, of one thread count when given.
rows_of <- function(table, method, threads = NULL) {
  keep <- table$method == method
  if (!is.null(threads)) keep <- keep & table$threads == threads
  table[keep, , drop = FALSE]
}

# Queries per second of one method at a recall target; NA without points.
qps_of <- function(curves, method, target, threads = NULL) {
  d <- rows_of(curves, method, threads)
  if (!nrow(d)) return(NA_real_)
  qps_at_recall(d$recall, d$qps, target)
}

# Build seconds of one method; NA when it was not built.
build_seconds_of <- function(builds, method, threads = NULL) {
  v <- rows_of(builds, method, threads)$build_s
  if (length(v)) v else NA_real_
}

# Queries per second at a target recall, interpolated linearly over a curve.
qps_at_recall <- function(recall, qps, target) {
  o <- order(recall)
  recall <- recall[o]
  qps <- qps[o]
  if (max(recall) < target) return(NA_real_)
  if (min(recall) >= target) return(max(qps[recall >= target]))
  above <- which(recall >= target)[1]
  below <- above - 1
  w <- (target - recall[below]) / (recall[above] - recall[below])
  qps[below] + w * (qps[above] - qps[below])
}

# A float32 matrix file for the C++ peers: int64 rows, int64 cols, then the
# values row-major.
write_f32_matrix <- function(x, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(as.double(c(nrow(x), ncol(x))), con, size = 8)
  writeBin(as.vector(t(x)), con, size = 4)
}

report <- function(table, name) {
  path <- file.path(results_dir(), paste0(name, ".csv"))
  utils::write.csv(table, path, row.names = FALSE)
  cat("\n== ", name, " ==\n", sep = "")
  print(table, row.names = FALSE, digits = 4)
  invisible(path)
}

# Recall against queries per second, one line per method.
plot_curves <- function(curves, name, title) {
  path <- file.path(results_dir(), paste0(name, ".png"))
  grDevices::png(path, width = 900, height = 600)
  on.exit(grDevices::dev.off())
  methods <- unique(curves$method)
  cols <- seq_along(methods)
  graphics::plot(NA, xlim = range(curves$recall), ylim = range(curves$qps), log = "y",
                 xlab = "recall@10", ylab = "queries per second", main = title)
  for (i in seq_along(methods)) {
    d <- curves[curves$method == methods[i], ]
    d <- d[order(d$recall), ]
    graphics::lines(d$recall, d$qps, type = "b", col = cols[i], pch = 19)
  }
  graphics::legend("bottomleft", legend = methods, col = cols, lty = 1, pch = 19)
  invisible(path)
}
