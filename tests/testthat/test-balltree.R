test_that("small trees give the exact answer, ties to the smaller row", {
  # At most 64 rows: one leaf holding the rows in caller order.
  x <- integer_data(64, 4, 1)
  q <- integer_data(15, 4, 2)
  for (precision in c("float", "double")) {
    h <- rs_balltree_build(x, "euclidean", 1L, precision)
    want <- oracle_knn(x, q, 8, "euclidean")
    got <- rs_balltree_query(h, q, 8L, NULL, FALSE, TRUE, FALSE)
    expect_identical(got$idx, want$idx, info = precision)
    expect_equal(got$dist, want$dist, info = precision)
    expect_identical(rs_balltree_self(h, 8L, 1L, FALSE, TRUE, FALSE)$idx, oracle_knn(x, x, 8, "euclidean")$idx)
  }
})

test_that("an unlimited budget is exact and the default budget table holds", {
  on.exit(rs_set_threads(0))
  rs_set_threads(2)
  set.seed(3)
  centres <- matrix(rnorm(6 * 5, sd = 4), 6, 5)
  x <- centres[sample(6, 900, replace = TRUE), ] + matrix(rnorm(900 * 5), 900, 5)
  q <- centres[sample(6, 40, replace = TRUE), ] + matrix(rnorm(40 * 5), 40, 5)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine")) {
      info <- paste(metric, precision)
      h <- rs_balltree_build(x, metric, 5L, precision)
      want <- oracle_knn(x, q, 10, metric)
      got <- rs_balltree_query(h, q, 10L, 100000L, metric == "euclidean", TRUE, FALSE)
      expect_identical(got$idx, want$idx, info = info)
      true <- if (metric == "euclidean") sqrt(want$dist) else want$dist
      expect_equal(got$dist, true, tolerance = 1e-5, info = info)
      self <- rs_balltree_self(h, 3L, 100000L, FALSE, TRUE, FALSE)
      expect_equal(self$idx[, 1], 1:900, info = info)
    }
  }
  # The default budget is floor(0.05 n): none below 20 rows, one leaf for a
  # few dozen. found: the rows a query of k = 100 gets without a budget.
  table <- list(list(n = 19, found = 0), list(n = 20, found = 20), list(n = 64, found = 64))
  for (row in table) {
    h <- rs_balltree_build(x[seq_len(row$n), ], "euclidean", 1L, "float")
    got <- rs_balltree_query(h, q, 100L, NULL, FALSE, TRUE, FALSE)
    expect_equal(rowSums(!is.na(got$idx)), rep(row$found, 40), info = row$n)
  }
  # 65 rows split once: the default budget of 3 scores one leaf.
  h <- rs_balltree_build(x[1:65, ], "euclidean", 1L, "float")
  n_found <- rowSums(!is.na(rs_balltree_query(h, q, 100L, NULL, FALSE, TRUE, FALSE)$idx))
  expect_true(all(n_found >= 1 & n_found < 65))
  # 900 rows: the default budget of 45 finds at least k rows for small k.
  h <- rs_balltree_build(x, "euclidean", 1L, "float")
  expect_false(anyNA(rs_balltree_query(h, q, 10L, NULL, FALSE, TRUE, FALSE)$idx))
})

test_that("budgets, k = 0 and short answers", {
  set.seed(4)
  x <- matrix(rnorm(2000 * 3), 2000, 3)
  h <- rs_balltree_build(x, "cosine", 2L, "double")
  q <- x[1:5, ]
  found <- function(budget, k = 100L) rowSums(!is.na(rs_balltree_query(h, q, k, budget, FALSE, TRUE, FALSE)$idx))
  expect_equal(found(0L), rep(0, 5))
  expect_true(all(found(1L) >= 1 & found(1L) <= 64))
  expect_equal(found(.Machine$integer.max, 2500L), rep(2000, 5))
  expect_equal(dim(rs_balltree_query(h, q, 0L, 0L, FALSE, TRUE, FALSE)$idx), c(5L, 0L))
  expect_error(rs_balltree_query(h, q, 0L, NULL, FALSE, TRUE, FALSE), "0 neighbours", fixed = TRUE)
  small <- rs_balltree_build(rbind(c(0, 0), c(3, 4), c(6, 8)), "euclidean", 1L, "float")
  res <- rs_balltree_query(small, matrix(0, 1, 2), 5L, 10L, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 5, 10, Inf, Inf), 1))
  expect_null(rs_balltree_self(small, 2L, 10L, FALSE, FALSE, FALSE)$dist)
  # sqrt on a cosine index takes the roots of the cosine distances.
  cos <- rs_balltree_build(rbind(c(1, 0), c(0, 1)), "cosine", 1L, "double")
  expect_equal(rs_balltree_query(cos, matrix(c(1, 0), 1), 2L, 5L, TRUE, TRUE, FALSE)$dist, matrix(c(0, 1), 1))
})

test_that("arguments, metrics, kinds and dimensions are checked in order before any work", {
  x <- matrix(as.numeric(1:20), 10, 2)
  h <- rs_balltree_build(x, "euclidean", -1L, "double")
  k <- rs_kdtree_build(x, "euclidean", 1L, 1L, "float")
  expect_identical(rs_ann_info(h), list(algo = "balltree", precision = "double", n = 10L, dim = 2L))
  expect_identical(rs_ann_info(rs_balltree_build(x, "l2", 1L, "DOUBLE"))$precision, "float")
  q <- matrix(1, 1, 2)
  unsupported <- "Distance metric 'manhattan' is not supported for this method."
  cases <- list(
    list(quote(rs_balltree_build(x, "manhattan", 1L, "float")), unsupported),
    list(quote(rs_balltree_build(x, "L1", 1L, "double")), unsupported),
    list(quote(rs_balltree_build(matrix(0, 5, 0), "euclidean", 1L, "float")),
         "A ball tree needs data with at least one column."),
    list(quote(rs_balltree_build(x, "euclidean", NA_integer_, "float")), "Must not be NA."),
    list(quote(rs_balltree_build(x, "euclidean", 1L, NA_character_)), "Must not be NA."),
    list(quote(rs_balltree_query(h, q, -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_balltree_query(h, q, 1L, -1L, FALSE, TRUE, FALSE)), "search_budget must not be negative"),
    list(quote(rs_balltree_self(h, -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_balltree_self(h, 1L, -9L, FALSE, TRUE, FALSE)), "search_budget must not be negative"),
    list(quote(rs_balltree_query(h, matrix(1, 2, 3), 1L, NULL, FALSE, TRUE, FALSE)),
         "The query dimensions (3) are not equal to the index dimensions (2)."),
    list(quote(rs_balltree_self(k, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'balltree' index, got 'kdtree'"),
    list(quote(rs_balltree_query(k, q, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'balltree' index, got 'kdtree'"),
    list(quote(rs_kdtree_query(h, q, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'kdtree' index, got 'balltree'"),
    list(quote(rs_balltree_query(k, q, 1L, NULL, NA, TRUE, FALSE)), "Must not be NA."),
    list(quote(rs_balltree_query(k, matrix(1L, 1, 2), 1L, NULL, FALSE, TRUE, FALSE)), "Type mismatch")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("the same seed gives the same tree whatever the number of workers", {
  on.exit(rs_set_threads(0))
  set.seed(5)
  x <- matrix(rnorm(5000 * 4), 5000, 4)
  run <- function(threads, seed) {
    rs_set_threads(threads)
    h <- rs_balltree_build(x, "euclidean", seed, "double")
    rs_balltree_self(h, 5L, 100L, FALSE, TRUE, FALSE)
  }
  a <- run(1, 3L)
  expect_identical(run(2, 3L), a)
  expect_identical(run(3, 3L), a)
  expect_identical(run(4, 3L), a)
})

test_that("the metric warning and progress lines reach stdout", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    x <- matrix(runif(100000), 100000, 1)
    h <- brevanta::rs_balltree_build(x, "squared", 1L, "float")
    invisible(rs_balltree_self(h, 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_balltree_query(h, matrix(0.5, 200000, 1), 1L, 1L, FALSE, FALSE, TRUE))
    invisible(tryCatch(rs_balltree_build(x, "manhattan", 1L, "float"), error = function(e) NULL))
    rs_ann_info(h)$n
  })
  expect_identical(out$stdout, c(
    "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance",
    "  Processed 100_000 / 100_000 samples.",
    "  Processed 100_000 / 200_000 samples.",
    "  Processed 200_000 / 200_000 samples."))
})
