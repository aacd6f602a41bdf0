rnn_build <- function(x, metric = "euclidean", s = 8L, r = 12L, t1 = 3L, t2 = 2L, n_trees = NULL, seed = 1L,
                      precision = "float", verbose = FALSE) {
  rs_rnndescent_build(x, metric, s, r, t1, t2, n_trees, seed, precision, verbose)
}

test_that("ten rows are answered exactly, and every row finds itself first", {
  set.seed(4)
  x <- matrix(rnorm(40), 10, 4)
  q <- matrix(rnorm(12), 3, 4)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine", "manhattan")) {
      info <- paste(metric, precision)
      h <- rnn_build(x, metric, s = 4L, r = 6L, precision = precision)
      want <- oracle_knn(x, q, 10, metric)
      got <- rs_rnndescent_query(h, q, 10L, NULL, NULL, FALSE, TRUE, FALSE)
      expect_identical(got$idx, want$idx, info = info)
      expect_equal(got$dist, true_dists(x, q, got$idx, metric), tolerance = 1e-5, info = info)
      self <- rs_rnndescent_self(h, 1L, NULL, NULL, FALSE, TRUE, FALSE)
      expect_identical(self$idx[, 1], 1:10, info = info)
      expect_equal(self$dist[, 1], rep(0, 10), tolerance = 1e-6, info = info)
    }
  }
})

test_that("recall@10 reaches 0.95 on 5,000 clustered rows of 32 columns", {
  local_threads(4)
  data <- clustered_rows(5000, 200, 32, 20, 3, 7)
  for (metric in c("euclidean", "cosine")) {
    h <- rnn_build(data$x, metric, s = 20L, r = 32L, t1 = 3L, t2 = 4L, seed = 3L)
    got <- rs_rnndescent_query(h, data$q, 10L, NULL, NULL, FALSE, TRUE, FALSE)
    expect_gte(recall_of(got$idx, oracle_knn(data$x, data$q, 10, metric)$idx), 0.95, label = metric)
    expect_true(all(t(apply(got$dist, 1, diff)) >= 0), info = metric)
  }
})

test_that("short answers are padded, zero query rows answer nothing, distances follow the flags", {
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  h <- rnn_build(x, s = 2L, r = 2L, precision = "double")
  res <- rs_rnndescent_query(h, matrix(0, 1, 2), 5L, NULL, NULL, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 5, 10, Inf, Inf), 1))
  expect_null(rs_rnndescent_query(h, matrix(0, 1, 2), 2L, 0L, 0L, FALSE, FALSE, FALSE)$dist)
  none <- rs_rnndescent_query(h, matrix(0, 0, 2), 3L, NULL, NULL, FALSE, TRUE, FALSE)
  expect_identical(dim(none$idx), c(0L, 3L))
  expect_identical(dim(none$dist), c(0L, 3L))
  expect_identical(dim(rs_rnndescent_self(h, 0L, NULL, NULL, FALSE, TRUE, FALSE)$idx), c(3L, 0L))
  # An index without rows answers every query with padding only.
  empty <- rnn_build(matrix(0, 0, 2), "cosine", precision = "float")
  expect_identical(rs_ann_info(empty)$n, 0L)
  pad <- rs_rnndescent_query(empty, matrix(1, 2, 2), 3L, NULL, NULL, FALSE, TRUE, FALSE)
  expect_true(all(is.na(pad$idx)) && all(pad$dist == Inf))
  # A single row: no neighbours in its list, found through the forest.
  one <- rnn_build(matrix(c(1, 2), 1), s = 5L, r = 1L)
  expect_identical(rs_rnndescent_self(one, 2L, NULL, NULL, FALSE, TRUE, FALSE)$idx, matrix(c(1L, NA), 1))
})

test_that("arguments, kinds and dimensions are checked before any work", {
  x <- matrix(as.numeric(1:20), 10, 2)
  h <- rnn_build(x, seed = -1L, precision = "double")
  hn <- rs_hnsw_build(x, "euclidean", 4L, 20L, 1L, "float", FALSE)
  expect_identical(rs_ann_info(h), list(algo = "rnndescent", precision = "double", n = 10L, dim = 2L))
  expect_identical(rs_ann_info(rnn_build(x, "l1", precision = "Double"))$precision, "float")
  cases <- list(
    list(quote(rnn_build(x, s = -1L)), "s must not be negative"),
    list(quote(rnn_build(x, r = -1L)), "r must not be negative"),
    list(quote(rnn_build(x, t1 = -1L)), "t1 must not be negative"),
    list(quote(rnn_build(x, t2 = -1L)), "t2 must not be negative"),
    list(quote(rnn_build(x, n_trees = -2L)), "n_trees must not be negative"),
    list(quote(rnn_build(x, r = 0L)), "r must be at least 1"),
    list(quote(rnn_build(x, s = 5L, r = 4L)), "s must not exceed r: 5 seed neighbours per node do not fit r = 4 slots"),
    list(quote(rnn_build(x, s = 1.5)),
         "Failed to convert a float to a whole number: not a whole number. Actual value received: 1.5"),
    list(quote(rnn_build(x, precision = 1)), "Expected Strings"),
    list(quote(rs_rnndescent_query(h, matrix(1, 1, 2), -1L, NULL, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_rnndescent_query(h, matrix(1, 1, 2), 1L, -1L, NULL, FALSE, TRUE, FALSE)),
         "ef_search must not be negative"),
    list(quote(rs_rnndescent_query(h, matrix(1, 1, 2), 1L, NULL, -1L, FALSE, TRUE, FALSE)),
         "k_search must not be negative"),
    list(quote(rs_rnndescent_self(h, -1L, NULL, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_rnndescent_self(h, 1L, NULL, -3L, FALSE, TRUE, FALSE)), "k_search must not be negative"),
    list(quote(rs_rnndescent_query(h, matrix(1, 2, 3), 1L, NULL, NULL, FALSE, TRUE, FALSE)),
         "The query dimensions (3) are not equal to the index dimensions (2)."),
    list(quote(rs_rnndescent_query(hn, matrix(1, 1, 2), 1L, NULL, NULL, FALSE, TRUE, FALSE)),
         "expected a 'rnndescent' index, got 'hnsw'"),
    # Arguments are converted, in order, before the kind is checked.
    list(quote(rs_rnndescent_query(hn, matrix(1L, 1, 2), 1L, NULL, NULL, FALSE, TRUE, FALSE)), "Type mismatch"),
    list(quote(rs_rnndescent_self(hn, 1L, NULL, NULL, FALSE, TRUE, FALSE)),
         "expected a 'rnndescent' index, got 'hnsw'"),
    list(quote(rs_hnsw_self(h, 1L, 10L, FALSE, TRUE, FALSE)), "expected a 'hnsw' index, got 'rnndescent'"),
    list(quote(rs_rnndescent_self(1, 1L, NULL, NULL, FALSE, TRUE, FALSE)), "Expected ExternalPtr got Doubles")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  expect_equal(rs_rnndescent_self(h, 1L, NULL, NULL, FALSE, TRUE, FALSE)$idx[, 1], 1:10)
})

test_that("the same seed gives the same index, whatever the number of threads", {
  data <- clustered_rows(1500, 20, 8, 6, 3, 2)
  answers <- function(threads) {
    rs_set_threads(threads)
    on.exit(rs_set_threads(0))
    h <- rnn_build(data$x, s = 10L, r = 16L, seed = 9L)
    rs_rnndescent_query(h, data$q, 5L, NULL, NULL, FALSE, TRUE, FALSE)
  }
  expect_identical(answers(1), answers(4))
})

test_that("verbose builds print their stages, passes and breakdown in order", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    set.seed(1)
    x <- matrix(rnorm(2000), 1000, 2)
    h <- rs_rnndescent_build(x, "euclidean", 6L, 8L, 2L, 2L, NULL, 1L, "float", TRUE)
    g <- rs_rnndescent_build(x, "euclidean", 6L, 8L, 2L, 2L, 3L, 1L, "float", FALSE)
    w <- rs_rnndescent_build(x[1:3, ], "taxicab", 1L, 1L, 1L, 1L, 1L, 1L, "float", FALSE)
    # Self-query progress: counted before each row's search, every 100,000 rows.
    big <- rs_rnndescent_build(matrix(0, 250000, 1), "euclidean", 0L, 1L, 0L, 0L, 0L, 1L, "float", FALSE)
    invisible(rs_rnndescent_self(big, 1L, 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_rnndescent_query(h, matrix(0, 100000, 2), 1L, 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_rnndescent_query(h, matrix(0, 100000, 2), 1L, 1L, 1L, FALSE, FALSE, FALSE))
  })
  lines <- out$stdout
  patterns <- c(
    "^Built KdForest \\(7 trees\\): [0-9]+\\.[0-9]{2}(s|ms|µs|ns)$",
    "^Random seed graph: 1_000 nodes, S=6, R=8$",
    "^  t1=1 t2=1: emitted [0-9_]+ reinsert updates$",
    "^  t1=1 t2=2: emitted [0-9_]+ reinsert updates$",
    "^  t1=1: AddReverseEdges applied [0-9_]+ edge updates$",
    "^  t1=2 t2=1: emitted [0-9_]+ reinsert updates$",
    "^  t1=2 t2=2: emitted [0-9_]+ reinsert updates$",
    "^$",
    "^RNN-Descent build breakdown \\(n=1000, R=8\\):$",
    "^  forest build {11} *[0-9]+\\.[0-9]{3} s  [ 0-9]{3}\\.[0-9]%$",
    "^  seed graph {13} *[0-9]+\\.[0-9]{3} s  [ 0-9]{3}\\.[0-9]%$",
    "^  prune {18} *[0-9]+\\.[0-9]{3} s  [ 0-9]{3}\\.[0-9]%$",
    "^  group updates {10} *[0-9]+\\.[0-9]{3} s  [ 0-9]{3}\\.[0-9]%$",
    "^  apply updates {10} *[0-9]+\\.[0-9]{3} s  [ 0-9]{3}\\.[0-9]%$",
    "^  reverse edges {10} *[0-9]+\\.[0-9]{3} s  [ 0-9]{3}\\.[0-9]%$",
    "^  total {18} *[0-9]+\\.[0-9]{3} s$",
    "^  updates: [0-9_]+ emitted, [0-9_]+ accepted \\([0-9]+\\.[0-9]{2}%\\)$",
    "^  adjacency: mean [0-9]+\\.[0-9], max [0-8]$",
    "^  node passes: [0-9_]+ of 4_000 skipped as all-old \\([0-9]+\\.[0-9]%\\)$",
    "^\\[WARNING\\] Weird string used for distance metric\\. Using default squared Euclidean distance$",
    "^  Processed 100_000 / 250_000 samples\\.$",
    "^  Processed 200_000 / 250_000 samples\\.$",
    "^  Processed 100_000 / 100_000 samples\\.$"
  )
  expect_length(lines, length(patterns))
  for (i in seq_along(patterns)) expect_match(lines[i], patterns[i], info = i)
  # The pass lines add up to the accepted updates, less the reverse edges.
  num <- function(l) as.numeric(gsub("_", "", sub(".*(emitted|applied) ([0-9_]+) .*", "\\2", l)))
  accepted <- as.numeric(gsub("_", "", sub(".* ([0-9_]+) accepted.*", "\\1", lines[17])))
  expect_equal(sum(num(lines[c(3, 4, 6, 7)])) + num(lines[5]), accepted)
})

test_that("on tied data a wide beam finds the exact neighbours", {
  # Entry points come from a kd forest, whose splits must pass the ties.
  x <- blank_rows(1000, 3)
  q <- blank_rows(30, 4)
  for (metric in c("euclidean", "cosine", "manhattan")) {
    h <- rnn_build(x, metric, s = 10L, r = 20L, seed = 2L)
    got <- rs_rnndescent_query(h, q, 10L, 200L, NULL, FALSE, TRUE, FALSE)
    expect_equal(got$dist, oracle_knn(x, q, 10, metric)$dist, tolerance = 1e-5, info = metric)
    expect_equal(got$dist, true_dists(x, q, got$idx, metric), tolerance = 1e-5, info = metric)
  }
})
