soar_build <- function(x, metric = "euclidean", nlist = NULL, rule = NULL, rule_param = NULL,
                       precision = "float", seed = 7L, verbose = FALSE) {
  rs_soar_build(x, metric, nlist, rule, rule_param, NULL, FALSE, seed, precision, verbose)
}

test_that("probing every cell equals exhaustive search, for queries and self-queries in caller order", {
  on.exit(rs_set_threads(0))
  rs_set_threads(2)
  set.seed(3)
  centres <- matrix(rnorm(6 * 5, sd = 3), 6, 5)
  x <- centres[sample(6, 400, replace = TRUE), ] + matrix(rnorm(400 * 5), 400, 5)
  q <- matrix(rnorm(30 * 5, sd = 3), 30, 5)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine")) {
      for (rule in list(NULL, "nearest", "orthogonal")) {
        info <- paste(metric, precision, format(rule))
        h <- soar_build(x, metric, 16L, rule, precision = precision)
        want <- oracle_knn(x, q, 8, metric)
        got <- rs_soar_query(h, q, 8L, 16L, FALSE, TRUE, FALSE)
        expect_identical(got$idx, want$idx, info = info)
        expect_equal(got$dist, want$dist, tolerance = 1e-5, info = info)
        self <- rs_soar_self(h, 5L, 99L, FALSE, TRUE, FALSE)
        want_self <- oracle_knn(x, x, 5, metric)
        expect_identical(self$idx, want_self$idx, info = info)
        expect_equal(self$dist, want_self$dist, tolerance = 1e-5, info = info)
      }
    }
  }
  # With the default probes the answers are approximate, but each row still
  # finds itself first, at its caller row.
  h <- soar_build(x, "euclidean", 16L)
  self <- rs_soar_self(h, 3L, NULL, TRUE, TRUE, FALSE)
  expect_identical(self$idx[, 1], 1:400)
  expect_equal(self$dist[, 1], rep(0, 400))
})

test_that("short answers are padded and distances follow sqrt and return_dist", {
  x <- rbind(c(0, 0), c(3, 4), c(6, 8), c(-1, 0))
  h <- soar_build(x, nlist = 2L, precision = "double")
  res <- rs_soar_query(h, matrix(0, 1, 2), 6L, NULL, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 4L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 1, 5, 10, Inf, Inf), 1))
  expect_null(rs_soar_self(h, 2L, NULL, FALSE, FALSE, FALSE)$dist)
  expect_equal(dim(rs_soar_self(h, 0L, NULL, FALSE, TRUE, FALSE)$idx), c(4L, 0L))
  expect_identical(rs_ann_info(h), list(algo = "soar", precision = "double", n = 4L, dim = 2L))
  expect_identical(rs_ann_info(soar_build(x, precision = "Double"))$precision, "float")
})

test_that("arguments, rules, kinds and dimensions are checked in order, before any work", {
  x <- matrix(as.numeric(1:20), 10, 2)
  h <- soar_build(x, nlist = 2L)
  ex <- rs_exhaustive_build(x, "euclidean", "double")
  cases <- list(
    list(quote(rs_soar_build(x, "euclidean", -1L, NULL, NULL, NULL, FALSE, 1L, "float", FALSE)),
         "nlist must not be negative"),
    list(quote(rs_soar_build(x, "euclidean", NULL, NULL, NULL, -1L, FALSE, 1L, "float", FALSE)),
         "kmeans_iters must not be negative"),
    list(quote(rs_soar_build(x, "euclidean", NULL, "Shifted", NULL, NULL, FALSE, 1L, "float", FALSE)),
         "unknown SOAR rule 'Shifted'"),
    list(quote(rs_soar_build(x, "euclidean", NULL, "shifted ", NULL, NULL, FALSE, 1L, "float", FALSE)),
         "unknown SOAR rule 'shifted '"),
    # The rule is read only after every argument converted.
    list(quote(rs_soar_build(x, "euclidean", NULL, "bogus", NULL, NULL, FALSE, 1L, "float", NA)),
         "Must not be NA."),
    list(quote(rs_soar_build(x, "euclidean", NULL, "shifted", "a", NULL, FALSE, 1L, "float", FALSE)),
         "Expected Numeric, got Strings"),
    list(quote(rs_soar_build(x, "euclidean", NULL, 1, NULL, NULL, FALSE, 1L, "float", FALSE)),
         "Expected Strings got Doubles"),
    list(quote(rs_soar_build(x, "euclidean", 2.5, NULL, NULL, NULL, FALSE, 1L, "float", FALSE)),
         "Failed to convert a float to a whole number: not a whole number. Actual value received: 2.5"),
    list(quote(rs_soar_build(x, "L1", NULL, NULL, NULL, NULL, FALSE, 1L, "float", FALSE)),
         "Distance metric 'manhattan' is not supported for this method."),
    list(quote(rs_soar_build(x, "euclidean", 11L, NULL, NULL, NULL, FALSE, 1L, "float", FALSE)),
         "Cannot train 11 centroids from 10 vectors; there must be at least as many vectors as centroids."),
    list(quote(rs_soar_build(matrix(0, 0, 2), "cosine", NULL, NULL, NULL, NULL, FALSE, 1L, "double", FALSE)),
         "Cannot train 1 centroids from 0 vectors; there must be at least as many vectors as centroids."),
    list(quote(rs_soar_query(h, matrix(1, 1, 2), -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_soar_query(h, matrix(1, 1, 2), 1L, -1L, FALSE, TRUE, FALSE)), "nprobe must not be negative"),
    list(quote(rs_soar_self(h, -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_soar_self(h, 1L, -5L, FALSE, TRUE, FALSE)), "nprobe must not be negative"),
    list(quote(rs_soar_query(h, matrix(1, 2, 3), 1L, NULL, FALSE, TRUE, FALSE)),
         "The query dimensions (3) are not equal to the index dimensions (2)."),
    list(quote(rs_soar_query(ex, matrix(1, 1, 2), 1L, NULL, FALSE, TRUE, FALSE)),
         "expected a 'soar' index, got 'exhaustive'"),
    list(quote(rs_soar_query(ex, matrix(1L, 1, 2), 1L, NULL, FALSE, TRUE, FALSE)), "Type mismatch"),
    list(quote(rs_soar_self(ex, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'soar' index, got 'exhaustive'"),
    list(quote(rs_exhaustive_self(h, 1L, FALSE, TRUE, FALSE)), "expected a 'exhaustive' index, got 'soar'")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("the build message names the cells and the rule; an unknown metric warns", {
  out <- run_in_subprocess(function() {
    set.seed(1)
    x <- matrix(rnorm(400), 100, 4)
    b <- function(metric, rule, param) {
      invisible(brevanta::rs_soar_build(x, metric, NULL, rule, param, 2L, FALSE, 1L, "float", TRUE))
    }
    b("euclidean", NULL, 2)
    b("COSINE", NULL, NULL)
    b("l2", "nearest", 2)
    b("euclidean", "orthogonal", NULL)
    b("cosine", "shifted", 3L)
    b("euclidean", "shifted", -3)
    b("euclidean", "shifted", 0.00001)
    b(" cosine", NULL, NULL)
    invisible(brevanta::rs_soar_build(x, "euclidean", 7L, NULL, NULL, NULL, FALSE, 1L, "float", FALSE))
  })
  lines <- grep("^  Generating SOAR|WARNING", out$stdout, value = TRUE)
  msg <- function(rule) sprintf("  Generating SOAR index with 10 Voronoi cells, rule %s.", rule)
  expect_identical(lines, c(
    msg("Shifted { mu: 0.5 }"), msg("Orthogonal { lambda: 1.0 }"), msg("Nearest"), msg("Orthogonal { lambda: 1.0 }"),
    msg("Shifted { mu: 3.0 }"), msg("Shifted { mu: -3.0 }"), msg("Shifted { mu: 1e-5 }"),
    "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance",
    msg("Shifted { mu: 0.5 }")))
})

test_that("rows with missing values stay out of training: few probed cells answer, and all match IVF", {
  set.seed(5)
  x <- matrix(rnorm(300 * 6), 300, 6)
  x[17, 2] <- NA
  x[230, ] <- NA
  q <- matrix(rnorm(20 * 6), 20, 6)
  for (precision in c("float", "double")) {
    h <- soar_build(x, nlist = 8L, precision = precision)
    ivf <- rs_ivf_build(x, "euclidean", 8L, NULL, FALSE, 7L, precision, FALSE)
    few <- rs_soar_query(h, q, 5L, 2L, FALSE, TRUE, FALSE)
    expect_false(anyNA(few$idx) || anyNA(few$dist), info = precision)
    # Every cell probed: the rows with missing values come last, at NaN, in
    # the answers of every query and in their own.
    all <- rs_soar_query(h, q, 300L, 8L, FALSE, TRUE, FALSE)
    expect_identical(all, rs_ivf_query(ivf, q, 300L, 8L, FALSE, TRUE, FALSE), info = precision)
    expect_identical(all$idx[, 299:300], matrix(c(17L, 230L), 20, 2, byrow = TRUE), info = precision)
    expect_true(all(is.nan(all$dist[, 299:300])), info = precision)
    expect_identical(rs_soar_self(h, 300L, 8L, FALSE, TRUE, FALSE), rs_ivf_self(ivf, 300L, 8L, FALSE, TRUE, FALSE),
                     info = precision)
  }
})
