# Runs the testthat suite against the installed package and writes
# "<passed> <failed>" (counted in tests, not expectations) to the given file.
args <- commandArgs(trailingOnly = TRUE)
library(testthat)
res <- testthat::test_dir("tests/testthat", package = "brevanta", load_package = "installed",
                          stop_on_failure = FALSE, reporter = testthat::ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error | df$skipped
failed <- sum(bad)
passed <- nrow(df) - failed
writeLines(sprintf("%d %d", passed, failed), args[[1]])
