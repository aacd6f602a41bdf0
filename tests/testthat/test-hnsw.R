test_that("a beam as wide as the index gives the exact answer, ties to the smaller id", {
  on.exit(rs_set_threads(0))
  rs_set_threads(2)
  # Small integers: exact distances in both precisions, and many ties.
  x <- integer_data(300, 5, 1)
  q <- integer_data(40, 5, 2)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "manhattan")) {
      info <- paste(metric, precision)
      h <- rs_hnsw_build(x, metric, 8L, 60L, 3L, precision, FALSE)
      want <- oracle_knn(x, q, 7, metric)
      got <- rs_hnsw_query(h, q, 7L, 300L, FALSE, TRUE, FALSE)
      expect_identical(got$idx, want$idx, info = info)
      expect_equal(got$dist, want$dist, info = info)
    }
  }
})

test_that("queries and self-queries reach high recall on clusters in every metric", {
  local_threads(2)
  data <- clustered_rows(1000, 60, 8, 10, 4, 4)
  x <- data$x
  q <- data$q
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine", "manhattan")) {
      info <- paste(metric, precision)
      h <- rs_hnsw_build(x, metric, 12L, 80L, 5L, precision, FALSE)
      got <- rs_hnsw_query(h, q, 10L, 40L, metric == "euclidean", TRUE, FALSE)
      expect_gte(recall_of(got$idx, oracle_knn(x, q, 10, metric)$idx), 0.95, label = info)
      # Each distance is the true distance of the id beside it, ascending.
      expect_equal(got$dist, true_dists(x, q, got$idx, metric, sqrt = metric == "euclidean"), tolerance = 1e-5,
                   info = info)
      expect_true(all(t(apply(got$dist, 1, diff)) >= 0), info = info)
      # A self-query finds each distinct row first.
      self <- rs_hnsw_self(h, 3L, 20L, FALSE, TRUE, FALSE)
      expect_equal(self$idx[, 1], 1:1000, info = info)
      expect_equal(self$dist[, 1], rep(0, 1000), tolerance = 1e-6, info = info)
    }
  }
})

test_that("the same seed builds the same index while every layer holds at most 100 nodes", {
  on.exit(rs_set_threads(0))
  rs_set_threads(4)
  set.seed(5)
  # 101 rows: the entry point is not in any bucket, so none exceeds 100.
  x <- matrix(rnorm(101 * 4), 101, 4)
  q <- matrix(rnorm(30 * 4), 30, 4)
  run <- function(seed) {
    h <- rs_hnsw_build(x, "euclidean", 4L, 16L, seed, "float", FALSE)
    list(rs_hnsw_query(h, q, 8L, 8L, FALSE, TRUE, FALSE), rs_hnsw_self(h, 8L, 8L, FALSE, TRUE, FALSE))
  }
  a <- run(-1L)
  expect_identical(run(-1L), a)
  expect_identical(run(-1L), a)
})

test_that("short answers are padded, k = 0 gives no columns, distances follow sqrt and return_dist", {
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  h <- rs_hnsw_build(x, "euclidean", 4L, 10L, 1L, "double", FALSE)
  res <- rs_hnsw_query(h, matrix(0, 1, 2), 5L, 1L, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 5, 10, Inf, Inf), 1))
  self <- rs_hnsw_self(h, 4L, 1L, FALSE, FALSE, FALSE)
  expect_null(self$dist)
  expect_identical(self$idx[, 1], 1:3)
  expect_identical(self$idx[, 4], rep(NA_integer_, 3))
  expect_equal(dim(rs_hnsw_self(h, 0L, 0L, FALSE, TRUE, FALSE)$idx), c(3L, 0L))
  # An index without rows answers every query with padding only.
  none <- rs_hnsw_build(matrix(0, 0, 2), "cosine", 8L, 10L, 1L, "float", FALSE)
  expect_identical(rs_ann_info(none), list(algo = "hnsw", precision = "float", n = 0L, dim = 2L))
  empty <- rs_hnsw_query(none, matrix(1, 2, 2), 3L, 10L, FALSE, TRUE, FALSE)
  expect_true(all(is.na(empty$idx)) && all(empty$dist == Inf))
  expect_equal(dim(rs_hnsw_self(none, 3L, 10L, FALSE, TRUE, FALSE)$idx), c(0L, 3L))
})

test_that("arguments, kinds and dimensions are checked before any work", {
  h <- rs_hnsw_build(matrix(as.numeric(1:10), 5, 2), "euclidean", 4L, 10L, 1L, "double", FALSE)
  expect_identical(rs_ann_info(h), list(algo = "hnsw", precision = "double", n = 5L, dim = 2L))
  expect_identical(rs_ann_info(rs_hnsw_build(matrix(1, 3, 4), "l2", 4L, 10L, 1L, "Double", FALSE))$precision,
                   "float")
  e <- rs_exhaustive_build(matrix(1, 2, 2), "euclidean", "float")
  x <- matrix(1, 3, 2)
  cases <- list(
    list(quote(rs_hnsw_query(h, matrix(1, 2, 3), 1L, 10L, FALSE, TRUE, FALSE)),
         "The query dimensions (3) are not equal to the index dimensions (2)."),
    list(quote(rs_hnsw_query(e, matrix(1, 1, 2), 1L, 10L, FALSE, TRUE, FALSE)),
         "expected a 'hnsw' index, got 'exhaustive'"),
    list(quote(rs_hnsw_self(e, 1L, 10L, FALSE, TRUE, FALSE)), "expected a 'hnsw' index, got 'exhaustive'"),
    list(quote(rs_exhaustive_query(h, matrix(1, 1, 2), 1L, FALSE, TRUE, FALSE)),
         "expected a 'exhaustive' index, got 'hnsw'"),
    list(quote(rs_exhaustive_self(h, 1L, FALSE, TRUE, FALSE)), "expected a 'exhaustive' index, got 'hnsw'"),
    list(quote(rs_hnsw_build(x, "euclidean", -1L, 10L, 1L, "float", FALSE)), "m must not be negative"),
    list(quote(rs_hnsw_build(x, "euclidean", 4L, -2L, 1L, "float", FALSE)), "ef_construction must not be negative"),
    list(quote(rs_hnsw_query(h, matrix(1, 1, 2), -1L, 10L, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_hnsw_query(h, matrix(1, 1, 2), 1L, -5L, FALSE, TRUE, FALSE)), "ef_search must not be negative"),
    list(quote(rs_hnsw_self(h, -3L, 10L, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_hnsw_self(h, 1L, -1L, FALSE, TRUE, FALSE)), "ef_search must not be negative"),
    list(quote(rs_hnsw_build(x, "euclidean", 4L, 10L, NA, "float", FALSE)), "Must not be NA."),
    list(quote(rs_hnsw_build(x, "euclidean", 2.5, 10L, 1L, "float", FALSE)),
         "Failed to convert a float to a whole number: not a whole number. Actual value received: 2.5"),
    list(quote(rs_hnsw_self(1, 1L, 10L, FALSE, TRUE, FALSE)), "Expected ExternalPtr got Doubles"),
    # The first failing argument wins, in argument order.
    list(quote(rs_hnsw_build(x, "euclidean", -1L, -1L, NA, "float", NA)), "m must not be negative"),
    list(quote(rs_hnsw_query(e, matrix(1, 1, 5), -1L, 1L, FALSE, TRUE, FALSE)), "k must not be negative")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("builds print their stages and queries their progress on stdout", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    set.seed(6)
    x <- matrix(rnorm(1500 * 3), 1500, 3)
    h <- rs_hnsw_build(x, "euclidean", 8L, 20L, 1L, "float", TRUE)
    invisible(rs_hnsw_build(x[1:50, ], "Euclid", 8L, 20L, 1L, "float", FALSE))
    invisible(rs_hnsw_build(matrix(0, 0, 3), "cosine", 8L, 20L, 1L, "double", TRUE))
    invisible(rs_hnsw_query(h, matrix(0, 100000, 3), 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_hnsw_query(h, matrix(0, 99999, 3), 1L, 1L, FALSE, FALSE, TRUE))
    y <- matrix(runif(1e5), 1e5, 1)
    g <- rs_hnsw_build(y, "euclidean", 2L, 4L, 1L, "float", FALSE)
    invisible(rs_hnsw_self(g, 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_hnsw_self(g, 1L, 1L, FALSE, FALSE, FALSE))
    rs_ann_info(h)$n
  })
  lines <- out$stdout
  time <- "[0-9]+\\.[0-9]{2}(s|ms|\u00b5s|ns)"
  expect_equal(lines[1:2], c("Building HNSW index with 1_500 nodes, M = 8", "Inserting 1_500 nodes incrementally"))
  layers <- grep("^  Layer ", lines, value = TRUE)
  expect_true(all(grepl(paste0("^  Layer [0-9]+: [0-9_]+ nodes \\((sequential|parallel)\\) in ", time, "$"),
                        layers)))
  first <- layers[seq_len(length(layers) - 1)]
  # Layers from the top down to 0; their nodes are every row but the entry point.
  numbers <- as.integer(sub("^  Layer ([0-9]+):.*", "\\1", first))
  expect_equal(numbers, rev(seq_len(length(first)) - 1))
  counts <- as.numeric(gsub("_", "", sub("^  Layer [0-9]+: ([0-9_]+) nodes.*", "\\1", first)))
  expect_equal(sum(counts), 1499)
  expect_equal(grepl("parallel", first), counts > 100)
  end <- length(first) + 2
  expect_match(lines[end + 1], paste0("^  Total build in ", time, "$"))
  expect_match(lines[end + 2], paste0("^Total HNSW build time: ", time, "$"))
  expect_equal(lines[end + 3],
               "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance")
  # An empty index still walks layer 0.
  expect_equal(lines[end + 4:5], c("Building HNSW index with 0 nodes, M = 8", "Inserting 0 nodes incrementally"))
  expect_match(lines[end + 6], paste0("^  Layer 0: 0 nodes \\(sequential\\) in ", time, "$"))
  expect_equal(tail(lines, 2), c("  Processed 100_000 / 100_000 samples.", "  Processed 100_000 / 100_000 samples."))
  expect_length(lines, end + 10)
})
