test_that("queries and self-queries agree with a brute-force oracle", {
  local_threads(2)
  data <- clustered_rows(600, 50, 6, 8, 3, 1)
  x <- data$x
  q <- data$q
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine", "manhattan")) {
      info <- paste(metric, precision)
      h <- rs_vamana_build(x, metric, 16L, 40L, 1, 1.2, 7L, precision)
      want <- oracle_knn(x, q, 10, metric)
      got <- rs_vamana_query(h, q, 10L, NULL, FALSE, TRUE, FALSE)
      expect_gte(recall_of(got$idx, want$idx), 0.95, label = info)
      # Every distance returned is the true distance of the id returned.
      expect_equal(got$dist, true_dists(x, q, got$idx, metric), tolerance = 1e-5, info = info)
      expect_true(all(t(apply(got$dist, 1, diff)) >= 0), info = info)

      self <- rs_vamana_self(h, 10L, 20L, metric == "euclidean", TRUE, FALSE)
      expect_gte(recall_of(self$idx, oracle_knn(x, x, 10, metric)$idx), 0.95, label = info)
      if (metric != "cosine") {
        expect_equal(self$idx[, 1], 1:600, info = info)
        expect_equal(self$dist[, 1], rep(0, 600), info = info)
      }
    }
  }
})

test_that("short answers are padded and distances follow sqrt and return_dist", {
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  h <- rs_vamana_build(x, "euclidean", 4L, 10L, 1, 1.2, 1L, "double")
  res <- rs_vamana_query(h, matrix(0, 1, 2), 5L, NULL, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 5, 10, Inf, Inf), 1))
  self <- rs_vamana_self(h, 4L, NULL, FALSE, FALSE, FALSE)
  expect_null(self$dist)
  expect_identical(self$idx[, 4], rep(NA_integer_, 3))
  expect_equal(dim(rs_vamana_self(h, 0L, NULL, FALSE, TRUE, FALSE)$idx), c(3L, 0L))
  # An index without rows answers every query with padding only.
  none <- rs_vamana_build(matrix(0, 0, 2), "cosine", 8L, 10L, 1, 1.2, 1L, "float")
  expect_identical(rs_ann_info(none)$n, 0L)
  empty <- rs_vamana_query(none, matrix(1, 2, 2), 3L, NULL, FALSE, TRUE, FALSE)
  expect_true(all(is.na(empty$idx)) && all(empty$dist == Inf))
  expect_equal(dim(rs_vamana_self(none, 3L, NULL, FALSE, TRUE, FALSE)$idx), c(0L, 3L))
})

test_that("arguments, kinds and dimensions are checked before any work", {
  x <- matrix(as.numeric(1:20), 10, 2)
  h <- rs_vamana_build(x, "euclidean", 4L, 10L, 1, 1.2, -1L, "double")
  ex <- rs_exhaustive_build(x, "euclidean", "double")
  expect_identical(rs_ann_info(h), list(algo = "vamana", precision = "double", n = 10L, dim = 2L))
  expect_identical(rs_ann_info(rs_vamana_build(x, "l1", 4L, 10L, 1, 1.2, 1L, "Double"))$precision, "float")
  cases <- list(
    list(quote(rs_vamana_build(x, "euclidean", -1L, -1L, 1, 1.2, 1L, "float")), "r must not be negative"),
    list(quote(rs_vamana_build(x, "euclidean", 4L, -1L, 1, 1.2, 1L, "float")),
         "l_build must not be negative"),
    list(quote(rs_vamana_build(x, "euclidean", 4L, 10L, NA_real_, 1.2, 1L, "float")), "Must not be NA."),
    list(quote(rs_vamana_build(x, "euclidean", 4L, 10L, 1, "a", 1L, "float")),
         "Expected Numeric, got Strings"),
    list(quote(rs_vamana_build(x, "euclidean", 4L, 10L, 1, 1.2, 1.5, "float")),
         "Failed to convert a float to a whole number: not a whole number. Actual value received: 1.5"),
    list(quote(rs_vamana_query(h, matrix(1, 1, 2), -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_vamana_query(h, matrix(1, 1, 2), 1L, -1L, FALSE, TRUE, FALSE)),
         "ef_search must not be negative"),
    list(quote(rs_vamana_self(h, -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_vamana_self(h, 1L, -5L, FALSE, TRUE, FALSE)), "ef_search must not be negative"),
    list(quote(rs_vamana_query(h, matrix(1, 2, 3), 1L, NULL, FALSE, TRUE, FALSE)),
         "The query dimensions (3) are not equal to the index dimensions (2)."),
    list(quote(rs_vamana_query(ex, matrix(1, 1, 2), 1L, NULL, FALSE, TRUE, FALSE)),
         "expected a 'vamana' index, got 'exhaustive'"),
    # Arguments are converted, in order, before the kind is checked.
    list(quote(rs_vamana_query(ex, matrix(1L, 1, 2), 1L, NULL, FALSE, TRUE, FALSE)), "Type mismatch"),
    list(quote(rs_vamana_self(ex, 1L, NULL, FALSE, TRUE, FALSE)),
         "expected a 'vamana' index, got 'exhaustive'"),
    list(quote(rs_exhaustive_self(h, 1L, FALSE, TRUE, FALSE)), "expected a 'exhaustive' index, got 'vamana'"),
    list(quote(rs_vamana_self(1, 1L, NULL, FALSE, TRUE, FALSE)), "Expected ExternalPtr got Doubles")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  expect_equal(rs_vamana_self(h, 1L, NULL, FALSE, TRUE, FALSE)$idx[, 1], 1:10)
})

test_that("an unknown metric warns on standard output and builds squared Euclidean", {
  out <- run_in_subprocess(function() {
    h <- brevanta::rs_vamana_build(rbind(c(0, 0), c(1, 1), c(3, 3)), "chebyshev", 2L, 5L, 1, 1.2, 1L, "float")
    brevanta::rs_vamana_query(h, matrix(0, 1, 2), 2L, NULL, FALSE, TRUE, FALSE)$dist
  })
  warning <- "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance"
  expect_identical(out$stdout, warning)
  expect_equal(out$value, matrix(c(0, 2), 1))
})

test_that("queries and self-queries report progress on stdout when verbose", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    h <- rs_vamana_build(rbind(c(0, 0), c(1, 1), c(3, 3)), "euclidean", 2L, 4L, 1, 1.2, 1L, "float")
    invisible(rs_vamana_query(h, matrix(0, 100000, 2), 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_vamana_query(h, matrix(0, 99999, 2), 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_vamana_query(h, matrix(0, 100000, 2), 1L, 1L, FALSE, FALSE, FALSE))
    set.seed(1)
    # Without edges the build is quick and a self-query answers each row with the medoid.
    g <- rs_vamana_build(matrix(runif(4e5), 2e5, 2), "euclidean", 0L, 1L, 1, 1.2, 1L, "float")
    invisible(rs_vamana_self(g, 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_vamana_self(g, 1L, 1L, FALSE, FALSE, FALSE))
    # A query of the wrong width fails on its first row and counts nothing.
    try(rs_vamana_query(h, matrix(0, 100000, 3), 1L, 1L, FALSE, FALSE, TRUE), silent = TRUE)
  })
  expect_identical(out$stdout, c("  Processed 100_000 / 100_000 samples.", "  Processed 100_000 / 200_000 samples.",
                                 "  Processed 200_000 / 200_000 samples."))
})
