# Every refusal of the argument conversion, with its exact text. Integers go
# through rs_set_threads, logicals and strings through the wrapper routine,
# handles through rs_ann_info, matrices through the exhaustive build.
make_wrappers <- function(use_symbols, package_name) {
  call_entry("wrap__make_utils_wrappers", use_symbols, package_name)
}
whole <- "Failed to convert a float to a whole number: "

conversion_cases <- list(
  list(quote(rs_set_threads(5.5)), paste0(whole, "not a whole number. Actual value received: 5.5")),
  list(quote(rs_set_threads(3e9)), paste0(whole, "overflow. Actual value received: 3000000000.0")),
  list(quote(rs_set_threads(-3e9)), paste0(whole, "underflow. Actual value received: -3000000000.0")),
  list(quote(rs_set_threads(3000000000.5)), paste0(whole, "overflow. Actual value received: 3000000000.5")),
  list(quote(rs_set_threads(Inf)), paste0(whole, "overflow. Actual value received: inf")),
  list(quote(rs_set_threads(-Inf)), paste0(whole, "underflow. Actual value received: -inf")),
  list(quote(rs_set_threads(NaN)), paste0(whole, "not a whole number. Actual value received: NaN")),
  list(quote(rs_set_threads(1e20)), paste0(whole, "overflow. Actual value received: 1e20")),
  list(quote(rs_set_threads(1e-300)), paste0(whole, "not a whole number. Actual value received: 1e-300")),
  list(quote(rs_set_threads(NA)), "Must not be NA."),
  list(quote(rs_set_threads(NA_real_)), "Must not be NA."),
  list(quote(rs_set_threads(c(5, 6))), "Expected Scalar, got Doubles"),
  list(quote(rs_set_threads("5")), "Expected Numeric, got Strings"),
  list(quote(rs_set_threads(TRUE)), "Expected Numeric, got Logicals"),
  list(quote(rs_set_threads(NULL)), "Expected non zero length"),
  list(quote(rs_set_threads(integer())), "Expected non zero length"),
  list(quote(make_wrappers(1, "x")), "Expected Logicals got Doubles"),
  list(quote(make_wrappers(NULL, "x")), "Expected Logicals got Null"),
  list(quote(make_wrappers(NA, "x")), "Must not be NA."),
  list(quote(make_wrappers(logical(), "x")), "Expected non zero length"),
  list(quote(make_wrappers(c(TRUE, FALSE), "x")), "Expected Scalar, got Logicals"),
  list(quote(make_wrappers(TRUE, c("a", "b"))), "Expected Scalar, got Strings"),
  list(quote(make_wrappers(TRUE, 1)), "Expected Strings got Doubles"),
  list(quote(make_wrappers(TRUE, NA_character_)), "Must not be NA."),
  list(quote(make_wrappers(TRUE, character())), "Expected non zero length"),
  list(quote(make_wrappers(TRUE, list("a"))), "Expected Strings got List"),
  list(quote(rs_exhaustive_build(data.frame(a = 1), "l2", "float")), "Expected Matrix, got List"),
  list(quote(rs_exhaustive_build(c(1, 2), "l2", "float")), "Expected Matrix, got Doubles"),
  list(quote(rs_exhaustive_build(matrix(1L, 2, 2), "l2", "float")), "Type mismatch"),
  list(quote(rs_exhaustive_build(matrix(TRUE, 2, 2), "l2", "float")), "Type mismatch"),
  list(quote(rs_exhaustive_build(matrix(1, 2, 2), NA_character_, "float")), "Must not be NA."),
  list(quote(rs_ann_info(1)), "Expected ExternalPtr got Doubles"),
  list(quote(rs_ann_info(NULL)), "Expected ExternalPtr got Null"),
  list(quote(rs_ann_info(new("externalptr"))), "expected non-null pointer in externalptr, instead ExternalPtr")
)

test_that("conversion refusals carry their fixed texts", {
  for (cs in conversion_cases) {
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  }
})

test_that("accepted forms convert", {
  on.exit(rs_set_threads(0))
  expect_null(rs_set_threads(2L))
  expect_null(rs_set_threads(-0.0))
  expect_type(make_wrappers(TRUE, as.name("brevanta")), "character")
})
