test_that("all 87 routines are registered in record order with their argument counts", {
  routines <- getDLLRegisteredRoutines("brevanta")$.Call
  expect_length(routines, 87)
  meta <- call_entry("wrap__get_brevanta_metadata")
  names <- vapply(meta$functions, `[[`, "", "c_name")
  nargs <- vapply(meta$functions, function(f) length(f$args), 0L)
  registered <- vapply(routines, `[[`, "", "name")
  expect_setequal(registered, names)
  expect_equal(vapply(routines, `[[`, 0L, "numParameters")[names], setNames(nargs, names))
  expect_equal(routines[["wrap__rs_get_threads"]]$numParameters, 0L)
  expect_equal(routines[["wrap__rs_soar_build"]]$numParameters, 10L)
})

test_that("the top-level record merges the modules in order", {
  meta <- call_entry("wrap__get_brevanta_metadata")
  fns <- meta$functions
  expect_equal(meta$name, "brevanta")
  expect_length(fns, 87)
  expect_length(meta$impls, 0)
  r_names <- vapply(fns, `[[`, "", "r_name")
  expect_equal(r_names[c(1, 85, 86, 87)],
               c("rs_ann_info", "make_rnn_descent_wrappers", "get_brevanta_metadata", "make_brevanta_wrappers"))
  hidden <- vapply(fns, `[[`, NA, "hidden")
  expect_equal(sum(hidden), 36)
  expect_true(all(grepl("^(get_.*_metadata|make_.*_wrappers)$", r_names[hidden])))
  expect_true(all(is.na(vapply(fns, `[[`, NA, "invisible"))))
  expect_equal(vapply(fns, `[[`, "", "c_name"), paste0("wrap__", r_names))
  expect_equal(vapply(fns, `[[`, "", "native_name"), r_names)
  expect_equal(vapply(fns, `[[`, "", "mod_name"), r_names)
  expect_equal(names(fns[[1]]), c("doc", "native_name", "mod_name", "r_name", "c_name", "args",
                                  "return_type", "hidden", "invisible"))
  expect_identical(meta, call_entry("wrap__get_brevanta_metadata"))
})

test_that("a module record holds its routines and its two hidden records", {
  meta <- call_entry("wrap__get_utils_metadata")
  expect_equal(meta$name, "utils")
  expect_equal(vapply(meta$functions, `[[`, "", "r_name"),
               c("rs_knn_recall", "get_utils_metadata", "make_utils_wrappers"))
  expect_equal(meta$functions[[1]]$args,
               list(list(name = "truth", arg_type = "RMatrix"), list(name = "approx", arg_type = "RMatrix")))
  expect_equal(meta$functions[[2]]$doc, "Metadata access function.")
  expect_equal(meta$functions[[3]]$doc, "Wrapper generator.")
  expect_equal(meta$functions[[3]]$args,
               list(list(name = "use_symbols", arg_type = "bool"), list(name = "package_name", arg_type = "&str")))
  expect_length(meta$impls, 0)
  pool <- call_entry("wrap__get_pool_metadata")$functions[[2]]
  expect_equal(pool$r_name, "rs_get_threads")
  expect_equal(pool$args, list())
  expect_equal(pool$return_type, "i32")
})

test_that("every doc documents exactly the routine's arguments, in order", {
  fns <- call_entry("wrap__get_brevanta_metadata")$functions
  for (f in fns[!vapply(fns, `[[`, NA, "hidden")]) {
    lines <- strsplit(f$doc, "\n", fixed = TRUE)[[1]]
    params <- sub("^ @param (\\S+) .*$", "\\1", grep("^ @param ", lines, value = TRUE))
    expect_equal(params, vapply(f$args, `[[`, "", "name"), info = f$r_name)
    expect_true(all(lines == "" | startsWith(lines, " ")), info = f$r_name)
    expect_equal(lines[c(2:4, length(lines))],
                 c("", " @description", " `r lifecycle::badge(\"experimental\")`", " @keywords internal"),
                 info = f$r_name)
  }
})

test_that("the wrapper text of a module is exact", {
  doc <- c(" Recall of an approximate kNN result against ground truth", "", " @description",
           " `r lifecycle::badge(\"experimental\")`", " Use [knn_recall()] instead.", "",
           " @param truth Integer matrix. Queries x k true neighbour indices.",
           " @param approx Integer matrix. Queries x k approximate neighbour indices,",
           " same shape as `truth`.", "",
           " @returns Numeric. Mean over queries of the overlap between `truth` and",
           " `approx`, divided by k. `NA` entries in `approx` never count as hits.", "", " @keywords internal")
  head <- paste0("#'", doc, "\n", collapse = "")
  expect_identical(call_entry("wrap__make_utils_wrappers", TRUE, "brevanta"),
                   paste0(head, "rs_knn_recall <- function(truth, approx) .Call(wrap__rs_knn_recall, truth, approx)\n\n"))
  expect_identical(call_entry("wrap__make_utils_wrappers", FALSE, "brevanta"),
                   paste0(head, "rs_knn_recall <- function(truth, approx) ",
                          ".Call(\"wrap__rs_knn_recall\", truth, approx, PACKAGE = \"brevanta\")\n\n"))
  pool <- call_entry("wrap__make_pool_wrappers", FALSE, "")
  expect_match(pool, "rs_get_threads <- function() .Call(\"wrap__rs_get_threads\", PACKAGE = \"\")\n\n", fixed = TRUE)
  expect_match(call_entry("wrap__make_pool_wrappers", FALSE, "a\"b\\c"), "PACKAGE = \"a\\\"b\\\\c\")", fixed = TRUE)
  top <- call_entry("wrap__make_brevanta_wrappers", TRUE, "brevanta")
  expect_equal(lengths(regmatches(top, gregexpr("\n[a-z_]+ <- function\\(", top))), 51)
  expect_true(endsWith(top, ")\n\n"))
  expect_false(grepl("metadata|make_.*_wrappers", top))
})

test_that("the installed R wrappers are the generated ones", {
  generated <- call_entry("wrap__make_brevanta_wrappers", TRUE, "brevanta")
  made <- new.env()
  eval(parse(text = generated, keep.source = FALSE), made)
  ns <- asNamespace("brevanta")
  expect_gt(length(ls(made)), 0)
  for (name in ls(made)) {
    expect_identical(formals(get(name, ns)), formals(get(name, made)), label = name)
    expect_identical(body(get(name, ns)), body(get(name, made)), label = name)
  }
  # From a source tree the committed file is compared byte for byte as well.
  path <- testthat::test_path("..", "..", "R", "brevanta-wrappers.R")
  skip_if_not(file.exists(path), "no source tree around the tests")
  expect_identical(readChar(path, file.size(path), useBytes = TRUE), generated)
})

test_that("the wrapper routines refuse bad arguments with the conversion texts", {
  expect_error(call_entry("wrap__make_utils_wrappers", NA, "x"), "Must not be NA.", fixed = TRUE)
  expect_error(call_entry("wrap__make_utils_wrappers", TRUE, 1), "Expected Strings got Doubles", fixed = TRUE)
  expect_error(call_entry("wrap__make_utils_wrappers", 1, 1), "Expected Logicals got Doubles", fixed = TRUE)
  expect_error(call_entry("wrap__make_utils_wrappers", TRUE, NULL), "Expected non zero length", fixed = TRUE)
})

test_that("the help pages are installed", {
  expect_true(length(help("rs_ann_info", package = "brevanta")) == 1)
})
