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
