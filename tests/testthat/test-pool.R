test_that("the pool size can be set, read and reset", {
  on.exit(rs_set_threads(0))
  default <- rs_get_threads()
  expect_true(default >= 1)
  expect_null(rs_set_threads(4))
  expect_equal(rs_get_threads(), 4L)
  rs_set_threads(2.0)
  expect_equal(rs_get_threads(), 2L)
  expect_error(rs_set_threads(2.5),
               "Failed to convert a float to a whole number: not a whole number. Actual value received: 2.5",
               fixed = TRUE)
  expect_equal(rs_get_threads(), 2L)
  rs_set_threads(0)
  expect_equal(rs_get_threads(), default)
  rs_set_threads(-3)
  expect_equal(rs_get_threads(), default)
})

test_that("a pool larger than the limit is capped at 65535 workers", {
  on.exit(rs_set_threads(0))
  res <- tryCatch(rs_set_threads(100000), error = function(e) conditionMessage(e))
  if (is.null(res)) {
    expect_equal(rs_get_threads(), 65535L)
  } else {
    expect_match(res, "^could not build thread pool: ")
  }
})

test_that("a pool the process cannot host fails in rs_set_threads and the old pool keeps working", {
  skip_on_os("windows")
  # 800 workers' stacks cannot fit under 2 GB, 4 can.
  out <- run_with_address_limit(c(
    "invisible(rs_set_threads(4))",
    "x <- matrix(as.double(1:400), 100, 4)",
    "cat(tryCatch({rs_set_threads(800); 'built'}, error = function(e) conditionMessage(e)), '\\n')",
    "cat(rs_get_threads(), '\\n')",
    "h <- rs_hnsw_build(x, 'euclidean', 8L, 40L, 1L, 'float', FALSE)",
    "cat(rs_hnsw_self(h, 1L, 20L, FALSE, TRUE, FALSE)$idx[1:3], '\\n')"
  ), 2000000)
  expect_identical(out, c("could not build thread pool: Resource temporarily unavailable", "4", "1 2 3"))
})

test_that("a refused pool change leaves room for later work and the kept pool running", {
  skip_on_os("windows")
  # Under 1.5 GB a pool of 1000 cannot start. The refusal must give back what
  # its trial took (later work needs that room), and the kept pool's workers
  # are running by then: later builds start no thread, so none can fail to.
  out <- run_with_address_limit(c(
    "threads <- function() as.integer(sub('\\\\D+', '', grep('^Threads:', readLines('/proc/self/status'), value = TRUE)))",
    "default <- rs_get_threads()",
    "cat(tryCatch({rs_set_threads(1000L); 'built'}, error = function(e) conditionMessage(e)), '\\n')",
    "cat(rs_get_threads() == default, '\\n')",
    "running <- threads()",
    "room <- numeric(5e7)",
    "x <- rs_data_clustered(20000L, 16L, 10L, 1L)$data",
    "h <- rs_hnsw_build(x, 'euclidean', 16L, 100L, 1L, 'float', FALSE)",
    "cat(rs_hnsw_self(h, 1L, 50L, FALSE, TRUE, FALSE)$idx[1:3], '\\n')",
    "d <- rs_nndescent_build(x, 'euclidean', 15L, 0.001, 0, NULL, NULL, NULL, 1L, 'double', FALSE)",
    "cat(rs_nndescent_self(d, 1L, NULL, FALSE, TRUE, FALSE)$idx[1:3], '\\n')",
    "cat(threads() == running, '\\n')"
  ), 1500000)
  expect_identical(out, c("could not build thread pool: Resource temporarily unavailable", "TRUE",
                          "1 2 3", "1 2 3", "TRUE"))
})

test_that("replacing pools of any size prints nothing", {
  res <- run_in_subprocess(function() {
    library(brevanta)
    x <- matrix(as.double(1:800), 200, 4)
    h <- rs_exhaustive_build(x, "euclidean", "double")
    sizes <- c(1, 4, 16, 64, 2, 100, 8, 3, 0, 32)
    for (i in 1:100) {
      rs_set_threads(sizes[i %% 10 + 1])
      if (i %% 7 == 0) rs_exhaustive_self(h, 3L, FALSE, TRUE, FALSE)
    }
    rs_set_threads(64)
    list(threads = rs_get_threads(), first = rs_exhaustive_self(h, 1L, FALSE, TRUE, FALSE)$idx[1:3])
  })
  expect_identical(res$value, list(threads = 64L, first = 1:3))
  expect_identical(res$stdout, character())
  expect_identical(res$stderr, character())
})
