# Shared helpers of the R tests.

# Calls a registered routine by its entry name (the hidden ones have no wrapper).
call_entry <- function(name, ...) {
  .Call(get(name, envir = asNamespace("brevanta")), ...)
}

# Runs `code` in a fresh R process with the package's library and extra
# environment variables; returns its stdout, stderr and the value.
run_in_subprocess <- function(fun, args = list(), env = character()) {
  out <- tempfile()
  err <- tempfile()
  on.exit(unlink(c(out, err)))
  value <- callr::r(fun, args = args, libpath = .libPaths(), stdout = out, stderr = err,
                    env = c(callr::rcmd_safe_env(), env), error = "error")
  list(value = value, stdout = readLines(out, warn = FALSE), stderr = readLines(err, warn = FALSE))
}

# A field of the process's /proc/self/status ("VmRSS", "VmHWM") in MB. Child
# processes get it as an argument and read their own.
status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
environment(status_mb) <- baseenv()
