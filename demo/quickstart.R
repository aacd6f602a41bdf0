# brevanta quickstart: generate clustered data, build indexes of each kind in
# both precisions, query them, and check the answers against exhaustive search
# (itself checked against a brute-force computation in R).
library(brevanta)
options(width = 120)

n <- 20000
dim <- 32
n_query <- 500
k <- 10

# Clustered data from the package's generator; queries are noisy copies of
# data rows, as a benchmark would draw them.
data <- rs_data_clustered(n, dim, 25L, 1L)$data
queries <- rs_subsample_queries(data, n_query, 2L)

brute_force <- function(x, q, k, metric) {
  t(apply(q, 1, function(v) {
    d <- switch(metric,
      euclidean = colSums((t(x) - v)^2),
      manhattan = colSums(abs(t(x) - v)),
      cosine = 1 - drop(x %*% v) / (sqrt(rowSums(x^2)) * sqrt(sum(v^2))))
    order(d)[seq_len(k)]
  }))
}

recall <- function(approx, truth) rs_knn_recall(truth, approx)

timed <- function(expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  list(value = value, seconds = t)
}

cat(sprintf("brevanta quickstart: %d x %d data, %d queries, k = %d, %d threads\n\n",
            n, dim, n_query, k, rs_get_threads()))

rows <- list()
truth <- list()
check <- seq_len(50)
for (metric in c("euclidean", "cosine", "manhattan")) {
  exact <- brute_force(data, queries[check, ], k, metric)
  for (precision in c("float", "double")) {
    b <- timed(rs_exhaustive_build(data, metric, precision))
    q <- timed(rs_exhaustive_query(b$value, queries, k, FALSE, TRUE, FALSE))
    truth[[paste(metric, precision)]] <- q$value$idx
    rows[[length(rows) + 1]] <- data.frame(
      index = "exhaustive", metric = metric, precision = precision,
      build_s = b$seconds, query_s = q$seconds,
      recall = recall(q$value$idx[check, ], matrix(as.integer(exact), nrow(exact))),
      against = "R brute force, 50 queries")
  }
}

approximate <- list()
if (!inherits(try(rs_hnsw_build(matrix(0, 1, 1), "l2", 4L, 8L, 1L, "float", FALSE), silent = TRUE), "try-error")) {
  approximate$hnsw <- list(
    build = function(metric, precision) rs_hnsw_build(data, metric, 16L, 200L, 42L, precision, FALSE),
    query = function(h) rs_hnsw_query(h, queries, k, 100L, FALSE, TRUE, FALSE))
}
if (!inherits(try(rs_vamana_build(matrix(0, 1, 1), "l2", 4L, 8L, 1, 1.2, 1L, "float"), silent = TRUE),
              "try-error")) {
  approximate$vamana <- list(
    build = function(metric, precision) rs_vamana_build(data, metric, 32L, 100L, 1.0, 1.2, 42L, precision),
    query = function(h) rs_vamana_query(h, queries, k, NULL, FALSE, TRUE, FALSE))
}
if (!inherits(try(rs_nsg_build(matrix(0, 2, 1), "l2", 4L, 8L, 8L, 1L, 1L, "float", FALSE), silent = TRUE),
              "try-error")) {
  approximate$nsg <- list(
    build = function(metric, precision) rs_nsg_build(data, metric, 32L, 64L, 132L, 32L, 42L, precision, FALSE),
    query = function(h) rs_nsg_query(h, queries, k, NULL, FALSE, TRUE, FALSE))
}
if (!inherits(try(rs_annoy_build(matrix(0, 1, 1), "l2", 1L, 1L, "float"), silent = TRUE), "try-error")) {
  approximate$annoy <- list(
    metrics = c("euclidean", "cosine"),  # the forest's hyperplanes have no Manhattan form
    build = function(metric, precision) rs_annoy_build(data, metric, 20L, 42L, precision),
    query = function(h) rs_annoy_query(h, queries, k, NULL, FALSE, TRUE, FALSE))
}
if (!inherits(try(rs_kdtree_build(matrix(0, 1, 1), "l2", 1L, 1L, "float"), silent = TRUE), "try-error")) {
  approximate$kdtree <- list(
    metrics = c("euclidean", "cosine", "manhattan"),
    build = function(metric, precision) rs_kdtree_build(data, metric, 8L, 42L, precision),
    query = function(h) rs_kdtree_query(h, queries, k, 4000L, FALSE, TRUE, FALSE))
}
if (!inherits(try(rs_balltree_build(matrix(0, 1, 1), "l2", 1L, "float"), silent = TRUE), "try-error")) {
  # The ball tree measures no Manhattan distances.
  approximate$balltree <- list(
    metrics = c("euclidean", "cosine"),
    build = function(metric, precision) rs_balltree_build(data, metric, 42L, precision),
    query = function(h) rs_balltree_query(h, queries, k, 4000L, FALSE, TRUE, FALSE))
}
if (!inherits(try(rs_lsh_build(matrix(0, 1, 1), "l2", 1L, 1L, NULL, 1L, "float"), silent = TRUE), "try-error")) {
  approximate$lsh <- list(
    build = function(metric, precision) rs_lsh_build(data, metric, 16L, 12L, NULL, 42L, precision),
    query = function(h) rs_lsh_query(h, queries, k, 4L, NULL, FALSE, TRUE, FALSE),
    metrics = c("euclidean", "cosine"))
}
if (!inherits(try(rs_nndescent_build(matrix(0, 2, 1), "l2", 1L, 0.001, 0, 1L, NULL, 1L, 1L, "float", FALSE),
                  silent = TRUE), "try-error")) {
  # Manhattan distance seeds the graph from a kd forest, the others from an Annoy forest.
  approximate$nndescent <- list(
    build = function(metric, precision)
      rs_nndescent_build(data, metric, 30L, 0.001, 0.5, NULL, NULL, NULL, 42L, precision, FALSE),
    query = function(h) rs_nndescent_query(h, queries, k, NULL, FALSE, TRUE, FALSE))
}
# The k-means kinds serve squared Euclidean and cosine distance; kMkNN is exact.
approximate$ivf <- list(
  metrics = c("euclidean", "cosine"),
  build = function(metric, precision) rs_ivf_build(data, metric, NULL, NULL, FALSE, 42L, precision, FALSE),
  query = function(h) rs_ivf_query(h, queries, k, 16L, FALSE, TRUE, FALSE))
approximate$kmknn <- list(
  metrics = c("euclidean", "cosine"),
  build = function(metric, precision) rs_kmknn_build(data, metric, NULL, NULL, FALSE, 42L, precision, FALSE),
  query = function(h) rs_kmknn_query(h, queries, k, FALSE, TRUE, FALSE))
approximate$soar <- list(
  metrics = c("euclidean", "cosine"),
  build = function(metric, precision)
    rs_soar_build(data, metric, NULL, NULL, NULL, NULL, FALSE, 42L, precision, FALSE),
  query = function(h) rs_soar_query(h, queries, k, 16L, FALSE, TRUE, FALSE))
# Relative NN-Descent: a pruned graph entered through its own kd forest.
approximate$rnndescent <- list(
  build = function(metric, precision) rs_rnndescent_build(data, metric, 20L, 32L, 3L, 8L, NULL, 42L, precision, FALSE),
  query = function(h) rs_rnndescent_query(h, queries, k, 100L, NULL, FALSE, TRUE, FALSE))
for (kind in names(approximate)) {
  metrics <- approximate[[kind]]$metrics
  if (is.null(metrics)) metrics <- c("euclidean", "cosine", "manhattan")
  for (metric in metrics) {
    for (precision in c("float", "double")) {
      b <- timed(approximate[[kind]]$build(metric, precision))
      q <- timed(approximate[[kind]]$query(b$value))
      rows[[length(rows) + 1]] <- data.frame(
        index = kind, metric = metric, precision = precision,
        build_s = b$seconds, query_s = q$seconds,
        recall = recall(q$value$idx, truth[[paste(metric, precision)]]),
        against = "exhaustive")
    }
  }
}

table <- do.call(rbind, rows)
table$build_s <- sprintf("%.3f", table$build_s)
table$query_s <- sprintf("%.3f", table$query_s)
table$recall <- sprintf("%.4f", table$recall)
print(table, row.names = FALSE)

# Saving and loading: the loaded index answers exactly as the one saved.
saved <- if (!is.null(approximate$hnsw)) approximate$hnsw$build("euclidean", "float") else
  rs_exhaustive_build(data, "euclidean", "float")
algo <- rs_ann_info(saved)$algo
dir <- file.path(tempdir(), "brevanta-quickstart-index")
s <- timed(rs_ann_save(saved, dir))
l <- timed(rs_ann_load(dir, algo))
query <- if (algo == "hnsw") approximate$hnsw$query else
  function(h) rs_exhaustive_query(h, queries, k, FALSE, TRUE, FALSE)
cat(sprintf("\nSaved a %s index (%.1f MB) in %.3f s, loaded it in %.3f s; same answers: %s\n", algo,
            file.size(file.path(dir, "index.bin")) / 2^20, s$seconds, l$seconds,
            identical(query(l$value), query(saved))))
unlink(dir, recursive = TRUE)
