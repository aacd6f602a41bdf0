nnd_build <- function(x, metric = "euclidean", precision = "float", k_graph = 10L, diversify = 0,
                      seed = 1L, verbose = FALSE, max_iter = NULL, n_trees = NULL) {
  rs_nndescent_build(x, metric, k_graph, 0.001, diversify, max_iter, NULL, n_trees, seed, precision, verbose)
}

test_that("queries, self-queries and the extracted graph agree with a brute-force oracle", {
  local_threads(2)
  data <- clustered_rows(700, 50, 12, 8, 3, 2)
  x <- data$x
  q <- data$q
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine", "manhattan")) {
      info <- paste(metric, precision)
      h <- nnd_build(x, metric, precision, k_graph = 12L, diversify = 0.5)
      expect_identical(rs_ann_info(h), list(algo = "nndescent", precision = precision, n = 700L, dim = 12L))
      got <- rs_nndescent_query(h, q, 10L, NULL, FALSE, TRUE, FALSE)
      expect_gte(recall_of(got$idx, oracle_knn(x, q, 10, metric)$idx), 0.95, label = info)
      expect_equal(got$dist, true_dists(x, q, got$idx, metric), tolerance = 1e-5, info = info)
      expect_true(all(t(apply(got$dist, 1, diff)) >= 0), info = info)

      truth <- oracle_knn(x, x, 11, metric)$idx
      self <- rs_nndescent_self(h, 10L, NULL, metric == "euclidean", TRUE, FALSE)
      expect_gte(recall_of(self$idx, truth[, 1:10]), 0.95, label = info)
      expect_equal(self$dist, true_dists(x, x, self$idx, metric, sqrt = metric == "euclidean"),
                   tolerance = 1e-5, info = info)

      # The converged graph: each row's point first, then its nearest others.
      ext <- rs_nndescent_extract(h, 11L, TRUE, FALSE, TRUE)
      expect_identical(dim(ext$idx), c(700L, 11L))
      expect_identical(ext$idx[, 1], 1:700)
      expect_identical(ext$dist[, 1], rep(0, 700))
      expect_gte(recall_of(ext$idx[, -1], truth[, -1]), 0.95, label = info)
      expect_equal(ext$dist[, -1], true_dists(x, x, ext$idx[, -1], metric), tolerance = 1e-5, info = info)
    }
  }
})

test_that("extraction rows are cut to k and padded past the degree", {
  x <- rbind(c(0, 0), c(1, 0), c(3, 0), c(7, 0))
  h <- nnd_build(x, k_graph = 2L, precision = "double")
  cases <- list(
    list(k = 3L, self = TRUE, idx = rbind(c(1L, 2L, 3L), c(2L, 1L, 3L), c(3L, 2L, 1L), c(4L, 3L, 2L))),
    list(k = 2L, self = TRUE, idx = cbind(1:4, c(2L, 1L, 2L, 3L))),
    list(k = 1L, self = TRUE, idx = matrix(1:4, 4)),
    list(k = 4L, self = FALSE, idx = cbind(c(2L, 1L, 2L, 3L), c(3L, 3L, 1L, 2L), NA_integer_, NA_integer_)),
    list(k = 0L, self = TRUE, idx = matrix(integer(), 4, 0)),
    list(k = 0L, self = FALSE, idx = matrix(integer(), 4, 0))
  )
  for (cs in cases) {
    res <- rs_nndescent_extract(h, cs$k, cs$self, TRUE, TRUE)
    expect_identical(res$idx, cs$idx, info = paste(cs$k, cs$self))
    expect_identical(dim(res$dist), dim(cs$idx))
  }
  res <- rs_nndescent_extract(h, 4L, FALSE, TRUE, TRUE)
  expect_equal(res$dist[1, ], c(1, 3, Inf, Inf))
  expect_null(rs_nndescent_extract(h, 2L, TRUE, FALSE, FALSE)$dist)
})

test_that("short answers are padded; an index without rows answers with padding only", {
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  h <- nnd_build(x, k_graph = 4L, precision = "double")
  res <- rs_nndescent_query(h, matrix(0, 1, 2), 5L, NULL, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 5, 10, Inf, Inf), 1))
  expect_null(rs_nndescent_self(h, 2L, NULL, FALSE, FALSE, FALSE)$dist)
  # k = 0 with a beam of 0 answers nothing rather than reading an empty beam.
  expect_equal(dim(rs_nndescent_self(h, 0L, 0L, FALSE, TRUE, FALSE)$idx), c(3L, 0L))
  expect_equal(dim(rs_nndescent_query(h, matrix(0, 2, 2), 0L, 0L, FALSE, TRUE, FALSE)$idx), c(2L, 0L))
  expect_identical(rs_nndescent_query(h, matrix(0, 1, 2), 2L, 1L, FALSE, TRUE, FALSE)$idx, matrix(1:2, 1))
  none <- nnd_build(matrix(0, 0, 2), "cosine")
  expect_identical(rs_ann_info(none)$n, 0L)
  empty <- rs_nndescent_query(none, matrix(1, 2, 2), 3L, NULL, FALSE, TRUE, FALSE)
  expect_true(all(is.na(empty$idx)) && all(empty$dist == Inf))
  expect_equal(dim(rs_nndescent_self(none, 3L, NULL, FALSE, TRUE, FALSE)$idx), c(0L, 3L))
  expect_equal(dim(rs_nndescent_extract(none, 3L, TRUE, FALSE, TRUE)$idx), c(0L, 3L))
})

test_that("arguments, kinds and dimensions are checked before any work", {
  x <- matrix(as.numeric(1:40), 20, 2)
  h <- nnd_build(x, k_graph = 4L)
  hn <- rs_hnsw_build(x, "euclidean", 4L, 10L, 1L, "float", FALSE)
  expect_identical(rs_ann_info(nnd_build(x, "L1", "Double", k_graph = 4L))$precision, "float")
  expect_identical(rs_ann_info(nnd_build(x, "EUCLIDEAN", "double", k_graph = 4L))$precision, "double")
  b <- function(k_graph = 4L, max_iter = NULL, max_candidates = NULL, n_trees = NULL)
    rs_nndescent_build(x, "euclidean", k_graph, 0.001, 0, max_iter, max_candidates, n_trees, 1L, "float", FALSE)
  cases <- list(
    list(quote(b(k_graph = -1L)), "k_graph must not be negative"),
    list(quote(b(max_iter = -1L)), "max_iter must not be negative"),
    list(quote(b(max_candidates = -1L)), "max_candidates must not be negative"),
    list(quote(b(n_trees = -2L)), "n_trees must not be negative"),
    list(quote(b(k_graph = 0L)), "k_graph must be at least 1"),
    list(quote(b(max_candidates = 0L)), "max_candidates must be at least 1"),
    list(quote(b(n_trees = 0L)), "n_trees must be at least 1"),
    list(quote(b(k_graph = NULL)), "Expected non zero length"),
    list(quote(rs_nndescent_query(h, matrix(1, 1, 2), -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_nndescent_query(h, matrix(1, 1, 2), 1L, -1L, FALSE, TRUE, FALSE)),
         "ef_search must not be negative"),
    list(quote(rs_nndescent_self(h, -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_nndescent_extract(h, -1L, TRUE, FALSE, TRUE)), "k must not be negative"),
    list(quote(rs_nndescent_query(h, matrix(1, 2, 3), 1L, NULL, FALSE, TRUE, FALSE)),
         "The query dimensions (3) are not equal to the index dimensions (2)."),
    list(quote(rs_nndescent_query(hn, matrix(1, 1, 2), 1L, NULL, FALSE, TRUE, FALSE)),
         "expected a 'nndescent' index, got 'hnsw'"),
    list(quote(rs_nndescent_self(hn, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'nndescent' index, got 'hnsw'"),
    list(quote(rs_nndescent_extract(hn, 1L, TRUE, FALSE, TRUE)), "expected a 'nndescent' index, got 'hnsw'"),
    list(quote(rs_hnsw_self(h, 1L, 10L, FALSE, TRUE, FALSE)), "expected a 'hnsw' index, got 'nndescent'"),
    list(quote(rs_nndescent_extract(1, 1L, TRUE, FALSE, TRUE)), "Expected ExternalPtr got Doubles")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # A huge k reserves no more than the rows there are.
  expect_identical(dim(rs_nndescent_self(h, 100000L, NULL, FALSE, TRUE, FALSE)$idx), c(20L, 100000L))
})

test_that("a seeded build gives the same index whatever the number of threads", {
  x <- clustered_rows(800, 1, 6, 5, 3, 4)$x
  answers <- lapply(c(1, 4), function(threads) {
    rs_set_threads(threads)
    on.exit(rs_set_threads(0))
    h <- nnd_build(x, "euclidean", "double", k_graph = 8L, diversify = 1, seed = -1L)
    list(self = rs_nndescent_self(h, 5L, NULL, FALSE, TRUE, FALSE),
         ext = rs_nndescent_extract(h, 8L, FALSE, FALSE, TRUE))
  })
  expect_identical(answers[[1]], answers[[2]])
})

test_that("the build prints its stages and breakdown when verbose, and warns on an unknown metric", {
  out <- run_in_subprocess(function() {
    set.seed(3)
    x <- matrix(rnorm(2000 * 4), 2000, 4)
    invisible(brevanta::rs_nndescent_build(x, "euclidean", 5L, 0.5, 0, 2L, NULL, 3L, 1L, "float", TRUE))
    invisible(brevanta::rs_nndescent_build(x[1:3, ], "eucl", 2L, 0.5, 0, 0L, NULL, NULL, 1L, "float", FALSE))
  })
  lines <- out$stdout
  # Durations vary: compare the lines with their times blanked.
  blank <- gsub("[0-9.]+(s|ms|µs|ns)$", "<t>", lines)
  blank <- gsub("^(  [a-z ]{22}) +[0-9.]+ s( +[0-9.]+%)?$", "\\1 <s>", blank)
  expect_identical(blank[1:5], c("Built forest: <t>", "Running NN-Descent: 2_000 samples, max_candidates=5",
                                 "Seeded graph from forest: <t>",
                                 " Starting chunk size 2_000 for memory-bounded updates (200 MiB budget)",
                                 " Preparing candidates for iter 1"))
  expect_identical(blank[6:7], c(" Processing updates for iter 1", "  1 chunks, next chunk size 2000"))
  expect_match(blank[8], "^  Iter 1: [0-9_]+ edge updates \\(rate=[0-9]\\.[0-9]{4}\\)$")
  rest <- blank[-(1:8)]
  expect_true(any(rest == "  Converged after 1 iterations" | rest == " Preparing candidates for iter 2"))
  table_at <- which(rest == "NN-Descent build breakdown (n=2000, k=5):")
  expect_length(table_at, 1)
  expect_identical(rest[table_at - 1], "")
  expect_identical(rest[table_at + 1:8], paste0(
    "  ", formatC(c("forest build", "graph seeding", "candidates", "mark old", "local join", "radix sort",
                    "apply updates", "total"), width = -22), " <s>"))
  expect_match(rest[table_at + 9], "^  updates: [0-9_]+ emitted, [0-9_]+ accepted \\([0-9]+\\.[0-9]{2}%\\)$")
  expect_match(rest[table_at + 10], "^  merged candidate list: mean [0-9]+\\.[0-9], max [0-9]+$")
  expect_match(rest[table_at + 11], "^  candidate pairs evaluated: [0-9_]+$")
  expect_identical(tail(lines, 1),
                   "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance")
})

test_that("on tied data the Manhattan build, seeded by a kd forest, gives exact answers", {
  x <- blank_rows(1000, 5)
  q <- blank_rows(30, 6)
  for (precision in c("float", "double")) {
    # Enough trees that the seed searches reach past a leaf or two.
    h <- nnd_build(x, "manhattan", precision, k_graph = 12L, n_trees = 20L)
    got <- rs_nndescent_query(h, q, 10L, 200L, FALSE, TRUE, FALSE)
    expect_equal(got$dist, oracle_knn(x, q, 10, "manhattan")$dist, info = precision)
    expect_equal(got$dist, true_dists(x, q, got$idx, "manhattan"), info = precision)
  }
})
