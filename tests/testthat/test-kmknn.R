test_that("answers equal exhaustive search in both metrics and precisions, k > n included", {
  on.exit(rs_set_threads(0))
  rs_set_threads(2)
  set.seed(21)
  centres <- matrix(rnorm(8 * 12, sd = 3), 8, 12)
  x <- centres[sample(8, 500, replace = TRUE), ] + matrix(rnorm(500 * 12), 500, 12)
  q <- centres[sample(8, 40, replace = TRUE), ] + matrix(rnorm(40 * 12), 40, 12)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine")) {
      info <- paste(metric, precision)
      h <- rs_kmknn_build(x, metric, NULL, NULL, FALSE, 4L, precision, FALSE)
      e <- rs_exhaustive_build(x, metric, precision)
      for (k in c(1L, 10L)) {
        got <- rs_kmknn_query(h, q, k, metric == "euclidean", TRUE, FALSE)
        want <- rs_exhaustive_query(e, q, k, metric == "euclidean", TRUE, FALSE)
        expect_identical(got$idx, want$idx, info = info)
        expect_equal(got$dist, want$dist, tolerance = 1e-5, info = info)
      }
      self <- rs_kmknn_self(h, 6L, FALSE, TRUE, FALSE)
      want <- rs_exhaustive_self(e, 6L, FALSE, TRUE, FALSE)
      expect_identical(self$idx, want$idx, info = info)
      expect_equal(self$dist, want$dist, tolerance = 1e-5, info = info)
      small <- rs_kmknn_build(x[1:7, ], metric, 2L, NULL, FALSE, 4L, precision, FALSE)
      got <- rs_kmknn_query(small, q[1:3, ], 9L, FALSE, TRUE, FALSE)
      want <- rs_exhaustive_query(rs_exhaustive_build(x[1:7, ], metric, precision), q[1:3, ], 9L, FALSE, TRUE, FALSE)
      expect_identical(got$idx, want$idx, info = info)
      expect_equal(got$dist, want$dist, tolerance = 1e-5, info = info)
      expect_true(all(is.na(got$idx[, 8:9])) && all(got$dist[, 8:9] == Inf), info = info)
    }
  }
})

test_that("under cosine a zero row is stored as zeros, at half a unit from everything else", {
  x <- rbind(c(0, 0), c(3, 4), c(-1, 0), c(0, 0), c(0, 5))
  for (precision in c("float", "double")) {
    h <- rs_kmknn_build(x, "cosine", 2L, NULL, FALSE, 1L, precision, FALSE)
    res <- rs_kmknn_query(h, rbind(c(6, 8), c(0, 0)), 5L, FALSE, TRUE, FALSE)
    expect_identical(res$idx[1, 1], 2L)
    expect_equal(res$dist[1, ], c(0, 0.2, 0.5, 0.5, 1.6), tolerance = 1e-6)
    # The zero query meets the zero rows at 0 and every other row at 0.5.
    expect_identical(sort(res$idx[2, 1:2]), c(1L, 4L))
    expect_equal(res$dist[2, ], c(0, 0, 0.5, 0.5, 0.5), tolerance = 1e-6)
  }
})

test_that("rows with missing values train nothing and rank last", {
  set.seed(25)
  x <- matrix(rnorm(200 * 3), 200, 3)
  x[c(4, 90), 2] <- NA
  x[150, ] <- NaN
  q <- matrix(rnorm(20 * 3), 20, 3)
  for (precision in c("float", "double")) {
    h <- rs_kmknn_build(x, "euclidean", 6L, NULL, FALSE, 1L, precision, FALSE)
    want <- rs_exhaustive_query(rs_exhaustive_build(x, "euclidean", precision), q, 199L, FALSE, TRUE, FALSE)
    got <- rs_kmknn_query(h, q, 199L, FALSE, TRUE, FALSE)
    expect_identical(got$idx[, 1:197], want$idx[, 1:197], info = precision)
    expect_true(all(is.nan(got$dist[, 198:199])), info = precision)
    expect_true(all(got$idx[, 198:199] %in% c(4L, 90L, 150L)), info = precision)
  }
})

test_that("self-queries follow the caller's rows and pad short answers", {
  set.seed(22)
  x <- matrix(rnorm(90 * 4), 90, 4)
  h <- rs_kmknn_build(x, "euclidean", 5L, 5L, TRUE, 3L, "double", FALSE)
  res <- rs_kmknn_self(h, 95L, TRUE, TRUE, FALSE)
  expect_identical(res$idx[, 1], 1:90)
  expect_equal(res$dist[, 1], rep(0, 90))
  expect_true(all(is.na(res$idx[, 91:95])) && all(res$dist[, 91:95] == Inf))
  expect_null(rs_kmknn_self(h, 1L, TRUE, FALSE, FALSE)$dist)
  expect_identical(dim(rs_kmknn_self(h, 0L, FALSE, TRUE, FALSE)$idx), c(90L, 0L))
  expect_identical(rs_ann_info(h), list(algo = "kmknn", precision = "double", n = 90L, dim = 4L))
})

test_that("a seed gives the same index for any number of threads", {
  on.exit(rs_set_threads(0))
  set.seed(23)
  x <- matrix(rnorm(2000 * 20), 2000, 20)
  run <- function(threads) {
    rs_set_threads(threads)
    h <- rs_kmknn_build(x, "cosine", 40L, NULL, FALSE, 5L, "float", FALSE)
    rs_kmknn_self(h, 4L, FALSE, TRUE, FALSE)
  }
  expect_identical(run(4), run(1))
})

test_that("arguments, refusals and kinds are checked in order, before any work", {
  x <- matrix(as.numeric(1:20), 10, 2)
  h <- rs_kmknn_build(x, "euclidean", 3L, NULL, FALSE, 1L, "float", FALSE)
  v <- rs_ivf_build(x, "euclidean", 2L, NULL, FALSE, 1L, "float", FALSE)
  cases <- list(
    list(quote(rs_kmknn_build(x, "Manhattan", 20L, NULL, FALSE, 1L, "float", FALSE)),
         "Distance metric 'manhattan' is not supported for this method."),
    list(quote(rs_kmknn_build(x, "cosine", 11L, NULL, FALSE, 1L, "float", FALSE)),
         "Cannot train 11 centroids from 10 vectors; there must be at least as many vectors as centroids."),
    list(quote(rs_kmknn_build(matrix(0, 0, 2), "euclidean", NULL, NULL, FALSE, 1L, "double", FALSE)),
         "Cannot train 1 centroids from 0 vectors; there must be at least as many vectors as centroids."),
    list(quote(rs_kmknn_build(x, "euclidean", -4L, NULL, FALSE, 1L, "float", FALSE)), "nlist must not be negative"),
    list(quote(rs_kmknn_build(x, "euclidean", NULL, -1L, FALSE, 1L, "float", FALSE)),
         "kmeans_iters must not be negative"),
    list(quote(rs_kmknn_build(matrix(1L, 2, 2), "euclidean", NULL, NULL, FALSE, 1L, "float", FALSE)),
         "Type mismatch"),
    list(quote(rs_kmknn_build(x, "euclidean", NULL, NULL, NA, 1L, "float", FALSE)), "Must not be NA."),
    list(quote(rs_kmknn_query(h, x, -1L, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_kmknn_self(h, -1L, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_kmknn_query(h, matrix(1, 2, 1), 1L, FALSE, TRUE, FALSE)),
         "The query dimensions (1) are not equal to the index dimensions (2)."),
    list(quote(rs_kmknn_query(v, x, 1L, FALSE, TRUE, FALSE)), "expected a 'kmknn' index, got 'ivf'"),
    list(quote(rs_kmknn_self(v, 1L, FALSE, TRUE, FALSE)), "expected a 'kmknn' index, got 'ivf'"),
    list(quote(rs_kmknn_query(h, matrix(c(1, NaN), 1), 1L, FALSE, TRUE, FALSE)),
         "Cannot order the clusters: a distance from the query to a centroid is NaN.")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # One cluster needs no order: a NaN query is answered.
  one <- rs_kmknn_build(x, "euclidean", 1L, NULL, FALSE, 1L, "float", FALSE)
  expect_equal(dim(rs_kmknn_query(one, matrix(c(1, NaN), 1), 2L, FALSE, TRUE, FALSE)$idx), c(1L, 2L))
})

test_that("builds print their stages and queries their progress on stdout", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    set.seed(24)
    x <- matrix(rnorm(300 * 40), 300, 40)
    invisible(rs_kmknn_build(x, "cosine", NULL, 0L, FALSE, 1L, "float", TRUE))
    invisible(rs_kmknn_build(x[1:10, 1:3], "euclid", NULL, NULL, FALSE, 1L, "float", TRUE))
    y <- matrix(runif(2e5), 1e5, 2)
    g <- rs_kmknn_build(y, "euclidean", 50L, 2L, FALSE, 1L, "float", FALSE)
    invisible(rs_kmknn_self(g, 1L, FALSE, FALSE, TRUE))
    invisible(rs_kmknn_query(g, y[1:99999, ], 1L, FALSE, FALSE, TRUE))
  })
  expect_identical(out$stdout[1:4], c("Building kMkNN index with 17 clusters.", "  Initialising centroids via k-means||",
                                      "  Running Lloyd's iterations", "    (Hamerly's bounds + GEMM assignment)"))
  expect_identical(out$stdout[5], "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance")
  expect_identical(out$stdout[6:9], c("Building kMkNN index with 3 clusters.", "  Initialising centroids via k-means||",
                                      "  Running Lloyd's iterations", "    (direct SIMD assignment)"))
  rest <- grep("^    Converged", out$stdout[-(1:9)], value = TRUE, invert = TRUE)
  expect_identical(rest, "  Processed 100_000 / 100_000 samples.")
})
