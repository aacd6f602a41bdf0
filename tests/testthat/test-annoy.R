annoy_clusters <- function(n, dim, seed) {
  set.seed(seed)
  centres <- matrix(rnorm(8 * dim, sd = 5), 8, dim)
  centres[sample(8, n, replace = TRUE), ] + matrix(rnorm(n * dim), n, dim)
}

test_that("small forests and whole-forest budgets give the exact answer in both precisions", {
  on.exit(rs_set_threads(0))
  rs_set_threads(2)
  # At most 64 rows: every tree is one leaf, so any budget scores every row.
  small <- integer_data(60, 4, 1)
  q <- integer_data(25, 4, 2)
  # Larger sets are exact once the budget covers every leaf of every tree.
  big <- annoy_clusters(700, 5, 3)
  bq <- annoy_clusters(30, 5, 4)
  for (precision in c("float", "double")) {
    h <- rs_annoy_build(small, "euclidean", 3L, 1L, precision)
    want <- oracle_knn(small, q, 7, "euclidean")
    for (budget in list(1L, NULL, 1000L)) {
      got <- rs_annoy_query(h, q, 7L, budget, FALSE, TRUE, FALSE)
      expect_identical(got$idx, want$idx, info = precision)
      expect_equal(got$dist, want$dist, info = precision)
    }
    hb <- rs_annoy_build(big, "euclidean", 4L, 9L, precision)
    got <- rs_annoy_query(hb, bq, 10L, 4L * 700L, TRUE, TRUE, FALSE)
    want <- oracle_knn(big, bq, 10, "euclidean")
    expect_identical(got$idx, want$idx, info = precision)
    expect_equal(got$dist, sqrt(want$dist), tolerance = 1e-5, info = precision)
    # Cosine: the returned distances are the true distances of the rows beside them.
    hc <- rs_annoy_build(big, "cosine", 4L, 9L, precision)
    got <- rs_annoy_query(hc, bq, 10L, 4L * 700L, FALSE, TRUE, FALSE)
    want <- oracle_knn(big, bq, 10, "cosine")
    expect_equal(got$dist, want$dist, tolerance = 1e-5, info = precision)
    d <- oracle_dist(big, bq, "cosine")
    expect_equal(pmax(d[cbind(rep(1:30, 10), as.vector(got$idx))], 0), as.vector(got$dist), tolerance = 1e-5)
  }
})

test_that("budgets bound the search: 0 finds nothing, the default reaches high recall", {
  x <- annoy_clusters(3000, 8, 5)
  q <- annoy_clusters(100, 8, 6)
  h <- rs_annoy_build(x, "euclidean", 10L, 2L, "float")
  want <- oracle_knn(x, q, 10, "euclidean")$idx
  recall <- function(got) mean(vapply(1:100, function(i) sum(got[i, ] %in% want[i, ]), 0)) / 10
  none <- rs_annoy_query(h, q, 10L, 0L, FALSE, TRUE, FALSE)
  expect_true(all(is.na(none$idx)) && all(none$dist == Inf))
  one <- rs_annoy_query(h, q, 10L, 1L, FALSE, TRUE, FALSE)$idx
  default <- rs_annoy_query(h, q, 10L, NULL, FALSE, TRUE, FALSE)$idx
  large <- rs_annoy_query(h, q, 10L, 30000L, FALSE, TRUE, FALSE)$idx
  # A budget of 1 still scores the first leaf of each reached tree.
  expect_true(all(!is.na(one[, 1])))
  expect_lt(recall(one), recall(default))
  expect_gte(recall(default), 0.9)
  expect_identical(large, want)
  # k = 0: nothing to select, and the default budget for it is 0.
  expect_equal(dim(rs_annoy_query(h, q, 0L, NULL, FALSE, TRUE, FALSE)$idx), c(100L, 0L))
  expect_equal(dim(rs_annoy_self(h, 0L, 0L, FALSE, TRUE, FALSE)$idx), c(3000L, 0L))
  expect_error(rs_annoy_query(h, q, 0L, 5L, FALSE, TRUE, FALSE), "0 neighbours")
})

test_that("self-queries answer each caller row in place, whatever the stored order", {
  x <- annoy_clusters(2000, 6, 7)
  for (metric in c("euclidean", "cosine")) {
    h <- rs_annoy_build(x, metric, 5L, 3L, "double")
    self <- rs_annoy_self(h, 5L, NULL, FALSE, TRUE, FALSE)
    expect_identical(self$idx[, 1], 1:2000, info = metric)
    expect_equal(self$dist[, 1], rep(0, 2000), tolerance = 1e-12, info = metric)
    expect_true(all(self$dist >= 0))
    expect_null(rs_annoy_self(h, 5L, NULL, TRUE, FALSE, FALSE)$dist)
    # Equal to querying the rows as new data.
    expect_identical(rs_annoy_query(h, x, 5L, NULL, FALSE, TRUE, FALSE)$idx, self$idx, info = metric)
  }
})

test_that("padding, sqrt, return_dist, zero vectors and forests without trees", {
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  h <- rs_annoy_build(x, "euclidean", 2L, 1L, "double")
  res <- rs_annoy_query(h, matrix(0, 1, 2), 5L, NULL, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 5, 10, Inf, Inf), 1))
  expect_null(rs_annoy_query(h, matrix(0, 1, 2), 2L, NULL, FALSE, FALSE, FALSE)$dist)
  hc <- rs_annoy_build(rbind(c(1, 0), c(0, 1), c(0, 0)), "COSINE", 1L, 1L, "float")
  res <- rs_annoy_query(hc, rbind(c(1, 1), c(0, 0)), 3L, NULL, TRUE, TRUE, FALSE)
  expect_equal(res$dist[1, ], c(sqrt(1 - sqrt(0.5)), sqrt(1 - sqrt(0.5)), 1), tolerance = 1e-6)
  expect_identical(res$idx[1, ], 1:3)
  expect_equal(res$dist[2, ], c(1, 1, 1))
  bare <- rs_annoy_build(x, "euclidean", 0L, 1L, "float")
  expect_true(all(is.na(rs_annoy_query(bare, x, 2L, NULL, FALSE, TRUE, FALSE)$idx)))
  expect_true(all(is.na(rs_annoy_self(bare, 2L, 100L, FALSE, TRUE, FALSE)$idx)))
  empty <- rs_annoy_build(matrix(0, 0, 2), "euclidean", 3L, 1L, "float")
  expect_identical(rs_ann_info(empty), list(algo = "annoy", precision = "float", n = 0L, dim = 2L))
  expect_equal(dim(rs_annoy_query(empty, x, 2L, NULL, FALSE, TRUE, FALSE)$idx), c(3L, 2L))
})

test_that("the same seed gives the same answers under any number of workers", {
  on.exit(rs_set_threads(0))
  x <- annoy_clusters(3000, 5, 8)
  q <- annoy_clusters(50, 5, 9)
  run <- function(threads, seed) {
    rs_set_threads(threads)
    h <- rs_annoy_build(x, "cosine", 6L, seed, "float")
    list(rs_annoy_query(h, q, 8L, 100L, FALSE, TRUE, FALSE), rs_annoy_self(h, 4L, 50L, FALSE, TRUE, FALSE))
  }
  a <- run(1, -1L)
  expect_identical(run(2, -1L), a)
  expect_identical(run(4, -1L), a)
  expect_false(identical(run(4, 7L), a))
})

test_that("arguments, kinds, metrics and dimensions are checked in order", {
  x <- matrix(as.numeric(1:10), 5, 2)
  h <- rs_annoy_build(x, "euclidean", 2L, 1L, "double")
  expect_identical(rs_ann_info(h), list(algo = "annoy", precision = "double", n = 5L, dim = 2L))
  for (p in c("Double", "double ", "", "float"))
    expect_identical(rs_ann_info(rs_annoy_build(x, "l2", 1L, 1L, p))$precision, "float")
  expect_identical(rs_annoy_query(h, x, 10, NULL, FALSE, TRUE, FALSE)$idx[, 1], 1:5)
  hn <- rs_hnsw_build(x, "euclidean", 4L, 10L, 1L, "float", FALSE)
  unsupported <- "Distance metric 'manhattan' is not supported for this method."
  whole <- "Failed to convert a float to a whole number: not a whole number. Actual value received: 10.5"
  cases <- list(
    list(quote(rs_annoy_build(x, "manhattan", 2L, 1L, "float")), unsupported),
    list(quote(rs_annoy_build(x, "L1", 2L, 1L, "double")), unsupported),
    list(quote(rs_annoy_build(x, "euclidean", -1L, 1L, "float")), "n_trees must not be negative"),
    list(quote(rs_annoy_build(x, "manhattan", -1L, NA, "float")), "n_trees must not be negative"),
    list(quote(rs_annoy_build(x, "euclidean", 2L, NA, "float")), "Must not be NA."),
    list(quote(rs_annoy_build(matrix(0, 65536, 1), "euclidean", 65536L, 1L, "float")),
         paste("The Annoy forest is too large: the leaf entries (rows x trees, here 65_536 x 65_536)",
               "must stay below 4_294_967_296.")),
    list(quote(rs_annoy_build(data.frame(a = 1), "euclidean", 2L, 1L, "float")), "Expected Matrix, got List"),
    list(quote(rs_annoy_build(matrix(1L, 2, 2), "euclidean", 2L, 1L, "float")), "Type mismatch"),
    list(quote(rs_annoy_query(h, x, -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_annoy_query(h, x, 1L, -1L, FALSE, TRUE, FALSE)), "search_budget must not be negative"),
    list(quote(rs_annoy_self(h, -2L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_annoy_self(h, 1L, -3L, FALSE, TRUE, FALSE)), "search_budget must not be negative"),
    list(quote(rs_annoy_query(h, x, 10.5, NULL, FALSE, TRUE, FALSE)), whole),
    list(quote(rs_annoy_query(h, x, "10", NULL, FALSE, TRUE, FALSE)), "Expected Numeric, got Strings"),
    list(quote(rs_annoy_query(h, x, NULL, NULL, FALSE, TRUE, FALSE)), "Expected non zero length"),
    list(quote(rs_annoy_query(NULL, x, 1L, NULL, FALSE, TRUE, FALSE)), "Expected ExternalPtr got Null"),
    list(quote(rs_annoy_query(h, matrix(1, 2, 3), 1L, NULL, FALSE, TRUE, FALSE)),
         "The query dimensions (3) are not equal to the index dimensions (2)."),
    list(quote(rs_annoy_query(hn, x, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'annoy' index, got 'hnsw'"),
    list(quote(rs_annoy_self(hn, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'annoy' index, got 'hnsw'"),
    list(quote(rs_hnsw_self(h, 1L, 10L, FALSE, TRUE, FALSE)), "expected a 'hnsw' index, got 'annoy'"),
    # Every argument is converted before the kind is checked.
    list(quote(rs_annoy_query(hn, x, 1L, NULL, FALSE, TRUE, NA)), "Must not be NA."),
    list(quote(rs_annoy_query(hn, matrix(1, 1, 9), -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("the metric warning and the progress lines reach stdout", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    h <- rs_annoy_build(matrix(as.numeric(1:8), 4, 2), "Euclid ", 2L, 1L, "float")
    y <- matrix(as.numeric(seq_len(250000)), 250000, 1)
    g <- rs_annoy_build(y, "euclidean", 1L, 1L, "float")
    invisible(rs_annoy_self(g, 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_annoy_query(g, y[1:100000, , drop = FALSE], 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_annoy_self(g, 1L, 1L, FALSE, FALSE, FALSE))
    rs_ann_info(h)$n
  })
  expect_identical(out$value, 4L)
  expect_identical(out$stdout, c(
    "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance",
    "  Processed 100_000 / 250_000 samples.",
    "  Processed 200_000 / 250_000 samples.",
    "  Processed 100_000 / 100_000 samples."
  ))
})

test_that("a forest with splits survives a save and load in both precisions", {
  x <- annoy_clusters(600, 4, 10)
  q <- annoy_clusters(20, 4, 11)
  for (precision in c("float", "double")) {
    h <- rs_annoy_build(x, "cosine", 3L, 5L, precision)
    dir <- tempfile()
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    rs_ann_save(h, dir)
    g <- rs_ann_load(dir, "annoy")
    expect_identical(rs_ann_info(g), rs_ann_info(h))
    expect_identical(rs_annoy_query(g, q, 6L, 40L, FALSE, TRUE, FALSE), rs_annoy_query(h, q, 6L, 40L, FALSE, TRUE, FALSE))
    expect_identical(rs_annoy_self(g, 3L, NULL, FALSE, TRUE, FALSE), rs_annoy_self(h, 3L, NULL, FALSE, TRUE, FALSE))
  }
})
