tree_recall <- function(got, want) {
  hits <- vapply(seq_len(nrow(want)), function(i) sum(got[i, ] %in% want[i, ]), numeric(1))
  sum(hits) / length(want)
}

test_that("small forests give the exact answer, ties to the smaller row", {
  # At most 64 rows: every tree is one leaf holding the rows in caller order.
  # Small integers: exact distances in both precisions, and many ties.
  x <- integer_data(60, 4, 1)
  q <- integer_data(15, 4, 2)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "manhattan")) {
      info <- paste(metric, precision)
      h <- rs_kdtree_build(x, metric, 3L, 1L, precision)
      want <- oracle_knn(x, q, 8, metric)
      got <- rs_kdtree_query(h, q, 8L, NULL, FALSE, TRUE, FALSE)
      expect_identical(got$idx, want$idx, info = info)
      expect_equal(got$dist, want$dist, tolerance = 1e-6, info = info)
      self <- rs_kdtree_self(h, 8L, NULL, FALSE, TRUE, FALSE)
      expect_identical(self$idx, oracle_knn(x, x, 8, metric)$idx, info = info)
    }
  }
})

test_that("an unlimited budget is exact on larger forests and the default budget close to it", {
  on.exit(rs_set_threads(0))
  rs_set_threads(2)
  set.seed(3)
  centres <- matrix(rnorm(6 * 5, sd = 4), 6, 5)
  x <- centres[sample(6, 900, replace = TRUE), ] + matrix(rnorm(900 * 5), 900, 5)
  q <- centres[sample(6, 40, replace = TRUE), ] + matrix(rnorm(40 * 5), 40, 5)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine", "manhattan")) {
      info <- paste(metric, precision)
      h <- rs_kdtree_build(x, metric, 4L, 5L, precision)
      want <- oracle_knn(x, q, 10, metric)
      got <- rs_kdtree_query(h, q, 10L, 100000L, metric == "euclidean", TRUE, FALSE)
      expect_identical(got$idx, want$idx, info = info)
      true <- if (metric == "euclidean") sqrt(want$dist) else want$dist
      expect_equal(got$dist, true, tolerance = 1e-5, info = info)
      fast <- rs_kdtree_query(h, q, 10L, NULL, FALSE, TRUE, FALSE)
      expect_gte(tree_recall(fast$idx, want$idx), 0.75, label = info)
      self <- rs_kdtree_self(h, 3L, NULL, FALSE, TRUE, FALSE)
      expect_equal(self$idx[, 1], 1:900, info = info)
    }
  }
})

test_that("budgets bound the rows scored and short answers are padded", {
  set.seed(4)
  x <- matrix(rnorm(2000 * 3), 2000, 3)
  h <- rs_kdtree_build(x, "euclidean", 3L, 2L, "double")
  q <- x[1:5, ]
  found <- function(budget, k = 100L) rowSums(!is.na(rs_kdtree_query(h, q, k, budget, FALSE, TRUE, FALSE)$idx))
  expect_equal(found(0L), rep(0, 5))
  # One leaf: the query's own, of at most 64 rows, holding the query itself.
  one <- rs_kdtree_query(h, q, 100L, 1L, FALSE, TRUE, FALSE)
  expect_true(all(found(1L) >= 1 & found(1L) <= 64))
  expect_equal(one$idx[, 1], 1:5)
  expect_equal(found(NULL), rep(100, 5))
  expect_equal(found(.Machine$integer.max, 2500L), rep(2000, 5))
  # k = 0 asks for nothing: the default budget is 0 and the answer has no columns.
  expect_equal(dim(rs_kdtree_query(h, q, 0L, NULL, FALSE, TRUE, FALSE)$idx), c(5L, 0L))
  expect_equal(dim(rs_kdtree_self(h, 0L, NULL, FALSE, TRUE, FALSE)$dist), c(2000L, 0L))
  expect_error(rs_kdtree_query(h, q, 0L, 5L, FALSE, TRUE, FALSE), "0 neighbours", fixed = TRUE)
  # More neighbours than rows: padding with NA and Inf.
  small <- rs_kdtree_build(rbind(c(0, 0), c(3, 4), c(6, 8)), "euclidean", 2L, 1L, "float")
  res <- rs_kdtree_query(small, matrix(0, 1, 2), 5L, NULL, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 5, 10, Inf, Inf), 1))
  expect_null(rs_kdtree_self(small, 2L, NULL, FALSE, FALSE, FALSE)$dist)
  # Manhattan is a kd forest metric; sqrt applies to whatever the metric gives.
  l1 <- rs_kdtree_build(rbind(c(0, 0), c(3, 4)), "L1", 1L, 1L, "double")
  expect_equal(rs_kdtree_query(l1, matrix(0, 1, 2), 2L, NULL, TRUE, TRUE, FALSE)$dist, matrix(c(0, sqrt(7)), 1))
  # A forest without trees finds nothing.
  none <- rs_kdtree_build(x, "euclidean", 0L, 1L, "float")
  expect_true(all(is.na(rs_kdtree_query(none, q, 3L, 50L, FALSE, TRUE, FALSE)$idx)))
})

test_that("arguments, kinds and dimensions are checked in order before any work", {
  x <- matrix(as.numeric(1:20), 10, 2)
  h <- rs_kdtree_build(x, "euclidean", 2L, -1L, "double")
  e <- rs_exhaustive_build(x, "euclidean", "float")
  expect_identical(rs_ann_info(h), list(algo = "kdtree", precision = "double", n = 10L, dim = 2L))
  for (p in c("Double", "double ", "", "float")) {
    expect_identical(rs_ann_info(rs_kdtree_build(x, "euclidean", 1L, 7L, p))$precision, "float")
  }
  expect_identical(rs_kdtree_query(h, x, 10, NULL, FALSE, TRUE, FALSE)$idx[, 1], 1:10)
  q <- matrix(1, 1, 2)
  cases <- list(
    list(quote(rs_kdtree_build(x, "euclidean", -1L, 1L, "float")), "n_trees must not be negative"),
    list(quote(rs_kdtree_query(h, q, -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_kdtree_query(h, q, 1L, -1L, FALSE, TRUE, FALSE)), "search_budget must not be negative"),
    list(quote(rs_kdtree_self(h, -2L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_kdtree_self(h, 1L, -2L, FALSE, TRUE, FALSE)), "search_budget must not be negative"),
    list(quote(rs_kdtree_query(h, q, 10.5, NULL, FALSE, TRUE, FALSE)),
         "Failed to convert a float to a whole number: not a whole number. Actual value received: 10.5"),
    list(quote(rs_kdtree_query(h, q, "10", NULL, FALSE, TRUE, FALSE)), "Expected Numeric, got Strings"),
    list(quote(rs_kdtree_query(h, q, NULL, NULL, FALSE, TRUE, FALSE)), "Expected non zero length"),
    list(quote(rs_kdtree_query(NULL, q, 1L, NULL, FALSE, TRUE, FALSE)), "Expected ExternalPtr got Null"),
    list(quote(rs_kdtree_build(as.data.frame(x), "euclidean", 1L, 1L, "float")), "Expected Matrix, got List"),
    list(quote(rs_kdtree_build(matrix(1L, 2, 2), "euclidean", 1L, 1L, "float")), "Type mismatch"),
    list(quote(rs_kdtree_query(h, matrix(1, 2, 3), 1L, NULL, FALSE, TRUE, FALSE)),
         "The query dimensions (3) are not equal to the index dimensions (2)."),
    list(quote(rs_kdtree_query(e, q, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'kdtree' index, got 'exhaustive'"),
    list(quote(rs_kdtree_self(e, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'kdtree' index, got 'exhaustive'"),
    list(quote(rs_exhaustive_self(h, 1L, FALSE, TRUE, FALSE)), "expected a 'exhaustive' index, got 'kdtree'"),
    # Every argument is converted before the kind is checked.
    list(quote(rs_kdtree_query(e, q, 1L, NULL, FALSE, TRUE, NA)), "Must not be NA."),
    list(quote(rs_kdtree_query(e, q, -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("the same seed gives the same forest whatever the number of workers", {
  on.exit(rs_set_threads(0))
  set.seed(5)
  x <- matrix(rnorm(3000 * 4), 3000, 4)
  run <- function(threads, seed) {
    rs_set_threads(threads)
    h <- rs_kdtree_build(x, "cosine", 5L, seed, "float")
    rs_kdtree_self(h, 5L, 40L, FALSE, TRUE, FALSE)
  }
  a <- run(1, -1L)
  expect_identical(run(2, -1L), a)
  expect_identical(run(4, -1L), a)
  expect_false(identical(run(4, 7L)$idx, a$idx))
})

test_that("the metric warning and progress lines reach stdout", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    x <- matrix(runif(100000), 100000, 1)
    h <- rs_kdtree_build(x, "Euclid", 1L, 1L, "float")
    invisible(rs_kdtree_self(h, 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_kdtree_query(h, matrix(0.5, 250000, 1), 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_kdtree_query(h, matrix(0.5, 99999, 1), 1L, 1L, FALSE, FALSE, TRUE))
    rs_ann_info(h)$n
  })
  expect_identical(out$stdout, c(
    "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance",
    "  Processed 100_000 / 100_000 samples.",
    "  Processed 100_000 / 250_000 samples.",
    "  Processed 200_000 / 250_000 samples."))
  expect_identical(out$value, 100000L)
})

test_that("tied data gives small leaves, and an ample budget the exact answer", {
  x <- blank_rows(1000, 1)
  q <- blank_rows(30, 2)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine", "manhattan")) {
      info <- paste(metric, precision)
      h <- rs_kdtree_build(x, metric, 3L, 1L, precision)
      # A budget of 1 scores the query's leaf in one tree and no more.
      one <- rs_kdtree_query(h, q, 200L, 1L, FALSE, TRUE, FALSE)
      expect_lte(max(rowSums(!is.na(one$idx))), 64, label = info)
      got <- rs_kdtree_query(h, q, 10L, 100000L, FALSE, TRUE, FALSE)
      expect_equal(got$dist, oracle_knn(x, q, 10, metric)$dist, tolerance = 1e-6, info = info)
      expect_equal(got$dist, true_dists(x, q, got$idx, metric), tolerance = 1e-6, info = info)
    }
  }
})

test_that("a forest saved when tied coordinates made one large leaf loads and answers as it did", {
  # Saved from 300 blank_rows(300, 1) rows (euclidean, 2 trees, seed 1,
  # float) by a build that left the first tree one leaf of every row; the
  # answers are that build's at a budget of 1.
  dir <- tempfile()
  on.exit(unlink(dir, recursive = TRUE))
  dir.create(dir)
  con <- gzfile(test_path("fixtures", "kdtree-tied-leaf.bin.gz"), "rb")
  writeBin(readBin(con, "raw", 1e6), file.path(dir, "index.bin"))
  close(con)
  h <- rs_ann_load(dir, "kdtree")
  q <- blank_rows(30, 2)
  expect_identical(rs_kdtree_query(h, q, 10L, 1L, FALSE, TRUE, FALSE),
                   readRDS(test_path("fixtures", "kdtree-tied-leaf-answers.rds")))
  expect_identical(max(rowSums(!is.na(rs_kdtree_query(h, q, 300L, 1L, FALSE, TRUE, FALSE)$idx))), 300)
})
