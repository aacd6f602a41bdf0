library(testthat)
library(brevanta)
test_check("brevanta")
