test_that("probing every cell, or asking for every row, equals exhaustive search", {
  on.exit(rs_set_threads(0))
  rs_set_threads(2)
  set.seed(11)
  x <- matrix(rnorm(400 * 20), 400, 20)
  q <- matrix(rnorm(30 * 20), 30, 20)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine")) {
      info <- paste(metric, precision)
      h <- rs_ivf_build(x, metric, 12L, NULL, FALSE, 3L, precision, FALSE)
      e <- rs_exhaustive_build(x, metric, precision)
      want <- rs_exhaustive_query(e, q, 9L, FALSE, TRUE, FALSE)
      got <- rs_ivf_query(h, q, 9L, 12L, FALSE, TRUE, FALSE)
      expect_identical(got$idx, want$idx, info = info)
      expect_equal(got$dist, want$dist, tolerance = 1e-5, info = info)
      # k = n covers every cell whatever nprobe says.
      all <- rs_ivf_query(h, q[1:3, ], 400L, 1L, FALSE, TRUE, FALSE)
      expect_identical(all$idx, rs_exhaustive_query(e, q[1:3, ], 400L, FALSE, TRUE, FALSE)$idx, info = info)
      self <- rs_ivf_self(h, 5L, 100L, metric == "euclidean", TRUE, FALSE)
      want_self <- rs_exhaustive_self(e, 5L, metric == "euclidean", TRUE, FALSE)
      expect_identical(self$idx, want_self$idx, info = info)
      expect_equal(self$dist, want_self$dist, tolerance = 1e-5, info = info)
    }
  }
})

test_that("few probed cells still find most neighbours on clustered data", {
  set.seed(12)
  centres <- matrix(rnorm(20 * 16, sd = 5), 20, 16)
  x <- centres[sample(20, 2000, replace = TRUE), ] + matrix(rnorm(2000 * 16), 2000, 16)
  q <- centres[sample(20, 50, replace = TRUE), ] + matrix(rnorm(50 * 16), 50, 16)
  h <- rs_ivf_build(x, "euclidean", 20L, 10L, TRUE, 9L, "float", FALSE)
  got <- rs_ivf_query(h, q, 10L, 3L, FALSE, FALSE, FALSE)$idx
  want <- oracle_knn(x, q, 10, "euclidean")$idx
  hits <- sum(vapply(1:50, function(i) sum(got[i, ] %in% want[i, ]), numeric(1)))
  expect_gte(hits / 500, 0.9)
})

test_that("self-queries follow the caller's rows and pad short answers", {
  set.seed(13)
  x <- matrix(rnorm(60 * 3), 60, 3)
  h <- rs_ivf_build(x, "l2", 4L, NULL, FALSE, 1L, "double", FALSE)
  res <- rs_ivf_self(h, 70L, 4L, TRUE, TRUE, FALSE)
  expect_identical(res$idx[, 1], 1:60)
  expect_equal(res$dist[, 1], rep(0, 60))
  expect_true(all(is.na(res$idx[, 61:70])) && all(res$dist[, 61:70] == Inf))
  expect_identical(dim(rs_ivf_self(h, 0L, NULL, FALSE, TRUE, FALSE)$idx), c(60L, 0L))
  expect_null(rs_ivf_self(h, 2L, NULL, TRUE, FALSE, FALSE)$dist)
  expect_identical(rs_ann_info(h), list(algo = "ivf", precision = "double", n = 60L, dim = 3L))
})

test_that("zero rows and zero queries under cosine sit at distance 1", {
  x <- rbind(c(0, 0, 0), c(1, 0, 0), c(0, 2, 0), c(0, 0, 3), c(1, 1, 1))
  for (precision in c("float", "double")) {
    h <- rs_ivf_build(x, "cosine", 0L, NULL, FALSE, 2L, precision, FALSE)
    zero <- rs_ivf_query(h, matrix(0, 1, 3), 3L, NULL, FALSE, TRUE, FALSE)
    expect_identical(zero$idx, matrix(1:3, 1))
    expect_equal(zero$dist, matrix(1, 1, 3))
    res <- rs_ivf_query(h, matrix(c(1, 0, 0), 1), 5L, NULL, FALSE, TRUE, FALSE)
    expect_identical(res$idx[1, 1], 2L)
    expect_equal(res$dist[1, res$idx[1, ] == 1L], 1)
  }
})

test_that("a seed gives the same index for any number of threads", {
  on.exit(rs_set_threads(0))
  set.seed(14)
  x <- matrix(rnorm(3000 * 24), 3000, 24)
  run <- function(threads, seed) {
    rs_set_threads(threads)
    h <- rs_ivf_build(x, "euclidean", 30L, 8L, TRUE, seed, "float", FALSE)
    rs_ivf_self(h, 5L, 2L, FALSE, TRUE, FALSE)
  }
  a <- run(1, -1L)
  expect_identical(run(4, -1L), a)
  expect_false(identical(run(4, 2L)$idx, a$idx))
})

test_that("arguments, refusals and kinds are checked in order, before any work", {
  x <- matrix(as.numeric(1:20), 10, 2)
  h <- rs_ivf_build(x, "euclidean", 2L, NULL, FALSE, 1L, "float", FALSE)
  e <- rs_exhaustive_build(x, "euclidean", "float")
  tall <- matrix(as.numeric(seq_len(250001)), 250001, 1)
  cases <- list(
    list(quote(rs_ivf_build(x, "manhattan", 11L, NULL, FALSE, 1L, "float", FALSE)),
         "Distance metric 'manhattan' is not supported for this method."),
    list(quote(rs_ivf_build(x, "L1", 1L, NULL, FALSE, 1L, "float", FALSE)),
         "Distance metric 'manhattan' is not supported for this method."),
    list(quote(rs_ivf_build(x, "euclidean", 11L, NULL, FALSE, 1L, "float", FALSE)),
         "Cannot train 11 centroids from 10 vectors; there must be at least as many vectors as centroids."),
    list(quote(rs_ivf_build(tall, "euclidean", 250001L, 0L, FALSE, 1L, "float", FALSE)),
         "Cannot train 250001 centroids from 250000 vectors; there must be at least as many vectors as centroids."),
    list(quote(rs_ivf_build(matrix(0, 0, 3), "cosine", NULL, NULL, FALSE, 1L, "float", FALSE)),
         "Cannot train 1 centroids from 0 vectors; there must be at least as many vectors as centroids."),
    list(quote(rs_ivf_build(x, "euclidean", -1L, NULL, FALSE, 1L, "float", FALSE)), "nlist must not be negative"),
    list(quote(rs_ivf_build(x, "euclidean", 2L, -1L, FALSE, 1L, "float", FALSE)),
         "kmeans_iters must not be negative"),
    list(quote(rs_ivf_build(x, "euclidean", -1L, -1L, NA, 1L, "float", FALSE)), "nlist must not be negative"),
    list(quote(rs_ivf_build(1L, "euclidean", 2L, NULL, FALSE, 1L, "float", FALSE)), "Expected Matrix, got Integers"),
    list(quote(rs_ivf_query(h, x, -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_ivf_query(h, x, 1L, -2L, FALSE, TRUE, FALSE)), "nprobe must not be negative"),
    list(quote(rs_ivf_self(h, 1L, -2L, FALSE, TRUE, FALSE)), "nprobe must not be negative"),
    list(quote(rs_ivf_query(h, matrix(1, 1, 1), 1L, NULL, FALSE, TRUE, FALSE)),
         "The query dimensions (1) are not equal to the index dimensions (2)."),
    list(quote(rs_ivf_query(e, x, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'ivf' index, got 'exhaustive'"),
    list(quote(rs_ivf_self(e, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'ivf' index, got 'exhaustive'"),
    list(quote(rs_ivf_query(h, matrix(c(NaN, 1), 1), 1L, 1L, FALSE, TRUE, FALSE)),
         "Cannot choose the cells to probe: a distance from the query to a centroid is NaN.")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # Probing every cell needs no order: a NaN query is answered.
  expect_equal(dim(rs_ivf_query(h, matrix(c(NaN, 1), 1), 1L, 2L, FALSE, TRUE, FALSE)$idx), c(1L, 1L))
})

test_that("builds print their stages and queries their progress on stdout", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    set.seed(15)
    x <- matrix(rnorm(1000 * 20), 1000, 20)
    invisible(rs_ivf_build(x, "euclidean", NULL, 20L, FALSE, 1L, "float", TRUE))
    invisible(rs_ivf_build(x[1:300, 1:4], "cosine", 250L, 3L, FALSE, 1L, "double", TRUE))
    invisible(rs_ivf_build(x[1:50, ], "l2 ", 2L, NULL, FALSE, 1L, "float", FALSE))
    try(rs_ivf_build(x[1:5, ], "euclidean", 6L, NULL, FALSE, 1L, "float", TRUE), silent = TRUE)
    y <- matrix(runif(1e5), 1e5, 1)
    g <- rs_ivf_build(y, "euclidean", 1000L, 1L, FALSE, 1L, "float", FALSE)
    invisible(rs_ivf_self(g, 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_ivf_query(g, matrix(0.5, 99999, 1), 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_ivf_self(g, 1L, 1L, FALSE, FALSE, FALSE))
  })
  lines <- out$stdout
  expect_identical(lines[1:4], c("Generating IVF index with 31 Voronoi cells.", "  Initialising centroids via k-means||",
                                 "  Running Lloyd's iterations", "    (Hamerly's bounds + GEMM assignment)"))
  second <- which(lines == "Generating IVF index with 250 Voronoi cells.")
  expect_length(second, 1)
  middle <- lines[5:(second - 1)]
  expect_true(all(grepl("^    (Converged at iteration [0-9]+( \\(bounds tight\\))?|Iteration (10|20) \\([0-9]+ / 1000 points reassessed, [0-9]+\\.[0-9]% pruned\\))$",
                        middle)))
  expect_identical(lines[second + 1:3], c("  Initialising centroids via fast random selection",
                                          "  Running Lloyd's iterations", "    (direct SIMD assignment)"))
  rest <- grep("^    Converged", lines[(second + 4):length(lines)], value = TRUE, invert = TRUE)
  expect_identical(rest[1], "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance")
  expect_identical(rest[2], "Generating IVF index with 6 Voronoi cells.")
  expect_identical(rest[-(1:2)], "  Processed 100_000 / 100_000 samples.")
})

test_that("far from the origin in single precision every row lies in the cell its own query probes first", {
  # Rows sit 1000 from the origin, spread by a few units: cells are assigned
  # by distances that must not cancel away. Both kinds share the assignment.
  kinds <- list(
    ivf = list(build = function(x) rs_ivf_build(x, "euclidean", NULL, NULL, FALSE, 1L, "float", FALSE),
               self = function(h) rs_ivf_self(h, 1L, 1L, FALSE, TRUE, FALSE)),
    soar = list(build = function(x) rs_soar_build(x, "euclidean", NULL, NULL, NULL, NULL, FALSE, 1L, "float", FALSE),
                self = function(h) rs_soar_self(h, 1L, 1L, FALSE, TRUE, FALSE)))
  for (dim in c(8L, 32L)) {
    x <- rs_data_clustered(5000L, dim, 20L, 1L)$data + 1000
    for (kind in names(kinds)) {
      res <- kinds[[kind]]$self(kinds[[kind]]$build(x))
      info <- paste(kind, dim)
      expect_identical(which(res$idx[, 1] != 1:5000), integer(), info = info)
      expect_identical(res$dist[, 1], rep(0, 5000), info = info)
    }
  }
})
