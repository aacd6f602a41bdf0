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

test_that("matrices whose dims do not describe their length are refused", {
  # R does not check dims when it unserialises an object; these are forged so.
  forge <- function(x, dim) {
    attr(x, "dim") <- NULL
    bytes <- serialize(structure(x, dim = c(1L, length(x))), NULL, xdr = FALSE)
    # Rewrite the dim values in place: the last two integers of the stream.
    n <- length(bytes)
    at <- n - 7L - 4L * (0:1)
    bytes[at[2]:(at[2] + 7L)] <- writeBin(as.integer(dim), raw(), endian = "little")
    unserialize(bytes)
  }
  h <- rs_exhaustive_build(matrix(as.numeric(1:6), 3, 2), "euclidean", "double")
  cases <- list(
    list(forge(as.numeric(1:6), c(1000L, 1000L)), "Matrix dimensions 1000 x 1000 do not match its length 6"),
    list(forge(as.numeric(1:6), c(20000L, 20000L)), "Matrix dimensions 20000 x 20000 do not match its length 6"),
    list(forge(as.numeric(1:6), c(-2L, -3L)), "Matrix dimensions -2 x -3 do not match its length 6")
  )
  for (cs in cases) {
    expect_identical(dim(cs[[1]]), as.integer(strsplit(sub("Matrix dimensions (.*) do not.*", "\\1", cs[[2]]),
                                                        " x ")[[1]]))
    expect_error(rs_exhaustive_build(cs[[1]], "euclidean", "double"), cs[[2]], fixed = TRUE)
    expect_error(rs_exhaustive_query(h, cs[[1]], 1L, FALSE, TRUE, FALSE), cs[[2]], fixed = TRUE)
    expect_error(rs_subsample_queries(cs[[1]], 2L, 1L), cs[[2]], fixed = TRUE)
  }
  truth <- forge(1:6, c(3000L, 3000L))
  expect_error(rs_knn_recall(truth, truth), "Matrix dimensions 3000 x 3000 do not match its length 6", fixed = TRUE)
})

test_that("ALTREP inputs convert like ordinary vectors, and their failures end as R errors", {
  # Wrappers around compact sequences: asking for their data materialises it.
  altrep <- function(x) .Internal(wrap_meta(x, 0L, 0L))
  x <- altrep(as.numeric(1:40))
  attr(x, "dim") <- c(20L, 2L)
  plain <- matrix(as.numeric(1:40), 20, 2)
  h <- rs_exhaustive_build(x, altrep("euclidean"), altrep("double"))
  expect_identical(rs_exhaustive_query(h, x, altrep(3L), altrep(FALSE), TRUE, FALSE),
                   rs_exhaustive_query(h, plain, 3L, FALSE, TRUE, FALSE))
  expect_identical(rs_exhaustive_self(h, altrep(2.0), FALSE, TRUE, FALSE)$idx[, 1], 1:20)
  ids <- altrep(1:6)
  attr(ids, "dim") <- c(3L, 2L)
  expect_identical(rs_knn_recall(ids, ids), 1)
  # One so large that materialising it fails inside R's allocator.
  huge <- altrep(1:(2147483647 * 10000))
  attr(huge, "dim") <- c(2147483647L, 10000L)
  expect_error(rs_exhaustive_build(huge, "euclidean", "double"), "cannot allocate")
  expect_identical(rs_exhaustive_self(h, 1L, FALSE, TRUE, FALSE)$idx[, 1], 1:20)
})
